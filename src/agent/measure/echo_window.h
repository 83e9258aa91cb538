// The figures of a window of echoes, from the outcome of each echo: pure arithmetic, no clocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "measure/echo_figures.h"

namespace quillon {

// How one echo ended.
struct EchoOutcome {
  double sentAt = 0;      // seconds on any clock, for the order of echoes to several targets
  bool answered = false;  // a reply came within the loss time-out
  double rttMs = 0;       // the round trip, when answered
};

// The figures of `echoes`, given in the order they were sent. `late` is left at 0: lateness is
// known to the prober, not to the outcomes. Round trips:
// - median: the middle answer, or the mean of the two middle ones;
// - p95: nearest rank, the answer at rank ceil(0.95 * n) counting from the smallest;
// - jitter: the mean absolute difference of consecutive answered round trips (lost echoes in
//   between are skipped, not counted as differences);
// - longestLossRun: the most consecutive echoes that went unanswered.
EchoWindowFigures echoFigures(const std::vector<EchoOutcome>& echoes);

// The figures of several targets together (the line: every resolver's echoes). Min, median, mean,
// p95, max and loss are over all the echoes at once; jitter is over each target's own consecutive
// answers, pooled (a difference between two targets' round trips is distance, not jitter); the
// longest loss run counts consecutive lost echoes in the order they were sent, whatever the
// target, so a round in which three resolvers stay silent is a run of three.
EchoWindowFigures lineFigures(const std::vector<std::vector<EchoOutcome>>& targets);

// The IPv4 address of the default route's gateway in the text of /proc/net/route (the one with
// the lowest metric when there are several), dotted. Empty when there is no default route through
// a gateway or the text is not the kernel's table.
std::string defaultGateway(const std::string& routeTable);

}  // namespace quillon
