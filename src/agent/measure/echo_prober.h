// The echo prober: one ICMP echo per target per interval to the resolvers and the default
// gateway, on one thread for every target, with the figures of each window and per-second answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure/echo_figures.h"
#include "platform/result.h"

namespace quillon {

// An echo unanswered this long is lost; a reply after it is late.
inline constexpr std::chrono::milliseconds kEchoLossTimeout{2000};

// How the echoes go out: an unprivileged ICMP datagram socket, or, where that socket is refused,
// one long-lived system `ping` per target.
enum class EchoPath { kDatagram, kPing };

// Which echoes sent in one second were answered. Reported once every echo sent in it is answered
// or lost, seconds in ascending order; a second in which no echo was sent (intervals above 1 s) is
// not reported.
struct EchoSecond {
  int64_t second = 0;  // Unix seconds, when the echoes were sent
  uint32_t resolversSent = 0;
  uint32_t resolversAnswered = 0;
  std::optional<bool> gatewayAnswered;  // absent when no echo went to a gateway in that second
};

struct EchoProberOptions {
  std::chrono::milliseconds interval{1000};        // between two echoes to one target
  std::vector<std::string> resolvers;              // IPv4, dotted; empty: the latency probes' hosts
  std::string routeTablePath = "/proc/net/route";  // where the default gateway is read
  bool forcePing = false;                          // take the `ping` path even if the socket works
  std::string pingProgram = "ping";
  // Called on the prober's thread, never under its lock: keep it short.
  std::function<void(const EchoSecond&)> onSecond;
};

// Safe for concurrent use. Its destructor stops the thread and every `ping` it started.
class EchoProber {
 public:
  // Starts the thread. The socket is tried first; `ping` when it is refused.
  // Error: "echo prober: <why neither path can run>".
  static Result<std::unique_ptr<EchoProber>> start(EchoProberOptions options);
  ~EchoProber();
  EchoProber(const EchoProber&) = delete;
  EchoProber& operator=(const EchoProber&) = delete;

  EchoPath path() const;

  // Closes the current window and returns its figures: the echoes sent since the last window
  // closed and at least kEchoLossTimeout ago (so each is answered or lost; the younger ones count
  // in the next window). `late` counts the late replies that came in since the last window.
  // Targets: the resolvers in their order, then the gateway when there is one.
  EchoSnapshot takeWindow();

  // The last window takeWindow closed, with the totals up to it; empty before the first.
  EchoSnapshot snapshot() const;

  struct State;

 private:
  explicit EchoProber(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillon
