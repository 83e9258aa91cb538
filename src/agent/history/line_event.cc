#include "history/line_event.h"

#include <array>
#include <utility>

namespace quillon {

namespace {

constexpr std::array<std::pair<LineEventKind, std::string_view>, 5> kNames = {{
    {LineEventKind::kOutage, "outage"},
    {LineEventKind::kBlip, "blip"},
    {LineEventKind::kDnsFailing, "dns_failing"},
    {LineEventKind::kDegraded, "degraded"},
    {LineEventKind::kAsleep, "asleep"},
}};

}  // namespace

std::string_view lineEventKindName(LineEventKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return "outage";
}

std::optional<LineEventKind> lineEventKindFromName(std::string_view name) {
  for (const auto& [kind, n] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

}  // namespace quillon
