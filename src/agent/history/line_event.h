// The periods the line-quality watch finds, each timed to the second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

enum class LineEventKind {
  kOutage,      // no resolver answered for 3 s or more
  kBlip,        // a shorter silence: listed, never an outage
  kDnsFailing,  // echoes answered while name lookups failed
  kDegraded,    // a minute with 5 % loss or more
  kAsleep,      // the machine was suspended
};

// The stored and served names: "outage", "blip", "dns_failing", "degraded", "asleep".
std::string_view lineEventKindName(LineEventKind kind);
std::optional<LineEventKind> lineEventKindFromName(std::string_view name);

// The causes of an outage, as shown.
inline constexpr std::string_view kCauseNoNetwork = "no network";
inline constexpr std::string_view kCauseGatewayUnreachable = "gateway unreachable";
inline constexpr std::string_view kCauseInternetUnreachable = "internet unreachable";
inline constexpr std::string_view kCauseCaptivePortal = "captive portal";

struct LineEvent {
  LineEventKind kind = LineEventKind::kOutage;
  double start = 0;                   // Unix seconds, a whole second
  std::optional<double> end;          // the first second after it; absent while it goes on
  std::string cause;                  // outages only: one of the causes above
  std::optional<double> lossPercent;  // degraded: the loss over the period
};

}  // namespace quillon
