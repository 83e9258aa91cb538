// A stand-in for the hosts the echo prober pings, inside tests/sandbox only: a TUN device takes
// every packet of the default route and answers ICMP echoes for the chosen addresses with a
// chosen delay, jitter and loss, and records what it did with each echo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillon::testing {

// The default gateway inside the sandbox while a responder runs; the device holds kSandboxLocal.
inline constexpr char kSandboxGateway[] = "10.77.0.254";
inline constexpr char kSandboxLocal[] = "10.77.0.1";

// How one address answers. Each echo is answered after a delay drawn uniformly from
// [delayMs - jitterMs, delayMs + jitterMs] (never below 0), or dropped with probability `loss`.
struct EchoBehaviour {
  std::string address;  // IPv4, dotted
  double delayMs = 0;
  double jitterMs = 0;
  double loss = 0;  // 0 to 1
};

// What the responder did with one echo, in the order the echoes came.
struct RespondedEcho {
  uint16_t seq = 0;
  bool answered = false;
  double delayMs = 0;  // the delay it was answered after
};

// What the responder's record says about one address.
struct RecordFigures {
  uint32_t received = 0;
  uint32_t answered = 0;
  double medianMs = 0;
  double jitterMs = 0;  // mean absolute difference of consecutive answered delays
};

// Summarises `record`.
RecordFigures recordFigures(const std::vector<RespondedEcho>& record);

// Lets ICMP datagram sockets be made in the sandbox (`allow`), or refuses them to every group.
// Error: "ping_group_range: <cause>".
Status allowPingSockets(bool allow);

class EchoResponder {
 public:
  // Creates the device, its address and the default route through it, and starts answering.
  // `seed` makes the draws repeatable. Error: "echo responder: <cause>".
  static Result<std::unique_ptr<EchoResponder>> start(std::vector<EchoBehaviour> behaviours,
                                                      uint32_t seed = 1);
  // Stops answering; the device goes, with its routes.
  ~EchoResponder();
  EchoResponder(const EchoResponder&) = delete;
  EchoResponder& operator=(const EchoResponder&) = delete;

  // From the next echo on, `behaviour.address` answers as `behaviour` says (an address not given
  // before starts being answered); its record goes on. Safe for concurrent use.
  // Error: "echo responder: not an IPv4 address: <address>".
  Status setBehaviour(EchoBehaviour behaviour);

  // What was done with the echoes to `address` so far. Safe for concurrent use.
  std::vector<RespondedEcho> record(const std::string& address) const;

  struct State;

 private:
  explicit EchoResponder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillon::testing
