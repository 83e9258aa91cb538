/*
 * Turns the outcomes of single echoes into the figures of a window, for one target or for several
 * pooled, and picks the default gateway out of a route table's text. Both ways to the figures list
 * pointers to the caller's outcomes and add up jitter target by target, then hand both to one
 * shared step. That split lets the pooled list be sorted by send time without mixing targets in
 * the jitter. Nothing is kept between calls.
 */
#include "measure/echo_window.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace quillon {
namespace {

constexpr double kPercentile = 0.95;
constexpr unsigned long kRouteUp = 0x1;       // RTF_UP
constexpr unsigned long kRouteGateway = 0x2;  // RTF_GATEWAY

// Min, median, mean, p95 and max of `rtts` into `f`; nothing when there are none.
void spread(std::vector<double> rtts, EchoWindowFigures& f) {
  // With every echo lost, the round-trip figures stay unset rather than reading as 0 ms.
  if (rtts.empty()) return;
  std::sort(rtts.begin(), rtts.end());
  const size_t n = rtts.size();
  f.minMs = rtts.front();
  f.maxMs = rtts.back();
  f.medianMs = n % 2 == 1 ? rtts[n / 2] : (rtts[n / 2 - 1] + rtts[n / 2]) / 2;
  double sum = 0;
  for (double ms : rtts) sum += ms;
  f.meanMs = sum / static_cast<double>(n);
  // For 25 answers, 0.95 * 25 = 23.75 gives rank 24, index 23: the second largest. Below 20
  // answers the rank equals n, so p95 is the maximum.
  const auto rank = static_cast<size_t>(std::ceil(kPercentile * static_cast<double>(n)));
  f.p95Ms = rtts[std::max<size_t>(rank, 1) - 1];
}

// Adds the absolute differences of consecutive answers in `echoes` to `sum` and `count`.
void differences(const std::vector<EchoOutcome>& echoes, double& sum, uint32_t& count) {
  const EchoOutcome* previous = nullptr;
  for (const EchoOutcome& e : echoes) {
    // A lost echo leaves `previous` in place: 20 ms, lost, 26 ms, 23 ms adds 6 and 3, count 2,
    // hence a jitter of 4.5 ms.
    if (!e.answered) continue;
    if (previous) {
      sum += std::fabs(e.rttMs - previous->rttMs);
      ++count;
    }
    previous = &e;
  }
}

uint32_t longestLossRun(const std::vector<const EchoOutcome*>& ordered) {
  uint32_t run = 0, longest = 0;
  for (const EchoOutcome* e : ordered) {
    run = e->answered ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

EchoWindowFigures figuresOf(const std::vector<const EchoOutcome*>& ordered, double jitterSum,
                            uint32_t jitterCount) {
  EchoWindowFigures f;
  std::vector<double> rtts;
  for (const EchoOutcome* e : ordered) {
    ++f.sent;
    if (!e->answered) continue;
    ++f.answered;
    rtts.push_back(e->rttMs);
  }
  spread(std::move(rtts), f);
  // The count stays 0 until some target has two answers; jitter is then left unset and the
  // division by zero avoided.
  if (jitterCount > 0) f.jitterMs = jitterSum / jitterCount;
  f.longestLossRun = longestLossRun(ordered);
  return f;
}

}  // namespace

EchoWindowFigures echoFigures(const std::vector<EchoOutcome>& echoes) {
  std::vector<const EchoOutcome*> ordered;
  for (const EchoOutcome& e : echoes) ordered.push_back(&e);
  double sum = 0;
  uint32_t count = 0;
  differences(echoes, sum, count);
  return figuresOf(ordered, sum, count);
}

EchoWindowFigures lineFigures(const std::vector<std::vector<EchoOutcome>>& targets) {
  std::vector<const EchoOutcome*> ordered;
  double sum = 0;
  uint32_t count = 0;
  for (const auto& echoes : targets) {
    for (const EchoOutcome& e : echoes) ordered.push_back(&e);
    differences(echoes, sum, count);
  }
  // Stable: echoes sent at the same moment keep the targets' order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const EchoOutcome* a, const EchoOutcome* b) {
    return a->sentAt < b->sentAt;
  });
  return figuresOf(ordered, sum, count);
}

std::string defaultGateway(const std::string& routeTable) {
  std::istringstream lines(routeTable);
  std::string line;
  if (!std::getline(lines, line) || !line.starts_with("Iface")) return {};
  std::string best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) {
      continue;
    }
    char* end = nullptr;
    const unsigned long flagBits = std::strtoul(flags.c_str(), &end, 16);
    if (*end != '\0') continue;
    const unsigned long metricValue = std::strtoul(metric.c_str(), &end, 10);
    if (*end != '\0') continue;
    if (destination != "00000000" || mask != "00000000") continue;
    if ((flagBits & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    if (gateway.size() != 8) continue;
    // The kernel prints the address as a number in host order: on little-endian machines the
    // first octet is the last pair of digits.
    const unsigned long raw = std::strtoul(gateway.c_str(), &end, 16);
    if (*end != '\0' || raw == 0) continue;
    // On equal metrics the earlier row wins.
    if (metricValue >= bestMetric) continue;
    in_addr address{};
    // No byte swap: 0101A8C0 is stored on a little-endian machine as C0 A8 01 01, already network
    // order, and prints as 192.168.1.1.
    address.s_addr = static_cast<uint32_t>(raw);
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) continue;
    best = text;
    bestMetric = metricValue;
  }
  return best;
}

}  // namespace quillon
