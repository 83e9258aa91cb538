/*
 * Checks echoFigures, lineFigures and defaultGateway against figures worked out by hand. Echoes
 * are built with echo(), where a negative round trip stands for a loss, and route tables are
 * literal text. Cases run under a trace that names the failing one, so a new case needs only its
 * input and expected figures.
 */
#include "measure/echo_window.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillon {
namespace {

// An answer with round trip `ms`, or a lost echo when `ms` is negative; sent `at` seconds.
EchoOutcome echo(double ms, double at = 0) {
  return ms < 0 ? EchoOutcome{at, false, 0} : EchoOutcome{at, true, ms};
}

constexpr double kLost = -1;

// The figures are optional because nothing can be said without answers: min to max are absent when
// none came, and jitter until there are two, as it needs a difference.
struct FiguresCase {
  const char* name;
  std::vector<double> rtts;  // kLost for a lost echo
  uint32_t answered;
  std::optional<double> min, median, mean, p95, max, jitter;
  uint32_t longestLossRun;
  double loss;
};

TEST(EchoFigures, Table) {
  const std::optional<double> none;
  // Jitter is the mean step between neighbouring answers: 30, 10, 20 steps by 20 and 10, so 15.
  // Losses in between are passed over: 10, 16, 13 gives (6 + 3) / 2 = 4.5.
  const FiguresCase cases[] = {
      {"nothing sent", {}, 0, none, none, none, none, none, none, 0, 0},
      {"all lost", {kLost, kLost, kLost}, 0, none, none, none, none, none, none, 3, 100},
      {"one answer, no jitter", {20}, 1, 20, 20, 20, 20, 20, none, 0, 0},
      {"odd count: middle", {30, 10, 20}, 3, 10, 20, 20, 30, 30, 15, 0, 0},
      {"even count: mean of the middle two", {10, 40, 20, 30}, 4, 10, 25, 25, 40, 40, 20, 0, 0},
      {"lost echoes skipped by jitter",
       {10, kLost, kLost, 16, kLost, 13},
       3,
       10,
       13,
       13,
       16,
       16,
       4.5,
       2,
       50},
      {"runs: the longest counts",
       {kLost, 5, kLost, kLost, kLost, 5, kLost},
       2,
       5,
       5,
       5,
       5,
       5,
       0,
       3,
       500.0 / 7},
  };
  for (const FiguresCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EchoOutcome> echoes;
    for (double ms : c.rtts) echoes.push_back(echo(ms));
    const EchoWindowFigures f = echoFigures(echoes);
    EXPECT_EQ(f.sent, c.rtts.size());
    EXPECT_EQ(f.answered, c.answered);
    EXPECT_EQ(f.late, 0u);
    EXPECT_EQ(f.minMs, c.min);
    EXPECT_EQ(f.medianMs, c.median);
    EXPECT_EQ(f.meanMs, c.mean);
    EXPECT_EQ(f.p95Ms, c.p95);
    EXPECT_EQ(f.maxMs, c.max);
    // Stops the test on a mismatch, since the dereference below needs a value in f.jitterMs.
    ASSERT_EQ(f.jitterMs.has_value(), c.jitter.has_value());
    if (c.jitter) {
      EXPECT_DOUBLE_EQ(*f.jitterMs, *c.jitter);
    }
    EXPECT_EQ(f.longestLossRun, c.longestLossRun);
    EXPECT_DOUBLE_EQ(f.lossPercent(), c.loss);
  }
}

TEST(EchoFigures, NinetyFifthPercentileIsTheNearestRank) {
  // 1..100: rank ceil(95) = 95; 1..20: rank 19; 1..10: rank ceil(9.5) = 10.
  const std::pair<int, double> cases[] = {{100, 95}, {20, 19}, {10, 10}, {2, 2}};
  for (const auto& [n, p95] : cases) {
    SCOPED_TRACE(n);
    std::vector<EchoOutcome> echoes;
    // Fed from the largest down, so the input's own order cannot give the right figure: of 100
    // echoes the 95th fed is 6. With two, the rank is ceil(1.9) = 2.
    for (int i = n; i >= 1; --i) echoes.push_back(echo(i));
    EXPECT_EQ(echoFigures(echoes).p95Ms, p95);
  }
}

TEST(EchoFigures, LinePoolsTargetsButKeepsJitterPerTarget) {
  // Two resolvers, steady at 10 and 50 ms: no jitter, though their round trips differ by 40.
  // Sent in rounds at 0, 1, 2 and 3 s; in round 2 both are lost, in round 3 the first.
  const std::vector<std::vector<EchoOutcome>> targets = {
      {echo(10, 0), echo(10, 1), echo(kLost, 2), echo(kLost, 3)},
      {echo(50, 0), echo(50, 1), echo(kLost, 2), echo(50, 3)},
  };
  // The pooled answers are 10, 10, 50, 50, 50: the third is the median and 170 / 5 = 34 the mean.
  // Three of eight lost is 37.5 %.
  const EchoWindowFigures f = lineFigures(targets);
  EXPECT_EQ(f.sent, 8u);
  EXPECT_EQ(f.answered, 5u);
  EXPECT_EQ(f.minMs, 10);
  EXPECT_EQ(f.medianMs, 50);
  EXPECT_EQ(f.meanMs, 34);
  EXPECT_EQ(f.maxMs, 50);
  // Steps taken across targets in the order sent, 10, 50, 10, 50, 50, would give 120 / 4 = 30
  // instead.
  EXPECT_EQ(f.jitterMs, 0);
  // Round 2 (both) and the first resolver's echo of round 3, in the order sent.
  EXPECT_EQ(f.longestLossRun, 3u);
  EXPECT_DOUBLE_EQ(f.lossPercent(), 37.5);
}

TEST(DefaultGateway, Table) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Addresses are hex with the first byte last: 0102A8C0 reads backwards as C0.A8.02.01, which is
  // 192.168.2.1. In the flags 1 means up and 2 via a gateway, so 0003 is usable and 0002 is down.
  const struct {
    const char* name;
    std::string table;
    std::string gateway;
  } cases[] = {
      {"one default route",
       header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.2.1"},
      {"lowest metric wins",
       header + "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.254"},
      {"no default route",
       header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
      {"default route without a gateway (point to point)",
       header + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"route down", header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", ""},
      {"garbled lines skipped",
       header + "eth0\t00000000\tzz02A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\nshort line\n"
                "eth1\t00000000\t0103A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n",
       "192.168.3.1"},
      {"not the kernel's table", "0102A8C0\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defaultGateway(c.table), c.gateway);
  }
}

}  // namespace
}  // namespace quillon
