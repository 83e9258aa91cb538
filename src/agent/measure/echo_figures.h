// What the echoes to the line's targets showed: the figures of one window (a telemetry interval)
// per target, for the line as a whole, and the counts since the agent started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

enum class EchoTargetKind { kResolver, kGateway };

struct EchoTarget {
  std::string address;  // IPv4, dotted
  EchoTargetKind kind = EchoTargetKind::kResolver;
};

// The figures of the echoes sent in one window. Round trips in milliseconds, over the answered
// echoes only; absent when none was answered. An echo still unanswered at the window's end counts
// in the window it was sent in once it is answered or lost.
struct EchoWindowFigures {
  uint32_t sent = 0;
  uint32_t answered = 0;
  uint32_t late = 0;  // answered after the loss time-out: lost, not answered
  std::optional<double> minMs;
  std::optional<double> medianMs;
  std::optional<double> meanMs;
  std::optional<double> p95Ms;
  std::optional<double> maxMs;
  // The mean absolute difference of consecutive answered round trips (RFC 3550's idea of
  // interarrival jitter without its smoothing); absent with fewer than two answers.
  std::optional<double> jitterMs;
  uint32_t longestLossRun = 0;  // the most consecutive lost echoes

  // Percent of the sent echoes that were lost; 0 when none was sent.
  double lossPercent() const { return sent == 0 ? 0 : 100.0 * (sent - answered) / sent; }
};

struct EchoTargetState {
  EchoTarget target;
  EchoWindowFigures window;  // the last complete window
  uint64_t sentTotal = 0;    // since the agent started
  uint64_t answeredTotal = 0;
};

// Every target's state, and the line: the resolvers' echoes together.
struct EchoSnapshot {
  std::vector<EchoTargetState> targets;
  EchoWindowFigures line;
};

}  // namespace quillon
