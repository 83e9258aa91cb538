#include "measure/line_watch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "measure/line_monitor.h"
#include "support/files.h"

namespace quillon {
namespace {

// A whole minute, so that the seconds of a pattern fall into minutes from its first character.
constexpr double kT0 = 1'700'000'040;

// One second of a pattern, three resolvers each:
//   A  every resolver and the gateway answered     a  one resolver silent, the others answered
//   x  resolvers and gateway silent                g  resolvers silent, the gateway answered
//   p  resolvers silent, no gateway target          n  resolvers silent, no network
//   .  no sample for this second
std::optional<LineSecond> secondOf(char c, double second) {
  LineSecond s;
  s.second = second;
  s.resolversSent = 3;
  s.gatewayAnswered = true;
  switch (c) {
    case 'A':
      s.resolversAnswered = 3;
      break;
    case 'a':
      s.resolversAnswered = 2;
      break;
    case 'x':
      s.gatewayAnswered = false;
      break;
    case 'g':
      break;
    case 'p':
      s.gatewayAnswered.reset();
      break;
    case 'n':
      s.gatewayAnswered.reset();
      s.networkUp = false;
      break;
    case '.':
      return std::nullopt;
    default:
      ADD_FAILURE() << "bad pattern character " << c;
  }
  return s;
}

std::string repeat(int n, char c) { return std::string(static_cast<size_t>(n), c); }

// Events as "kind start-end cause loss%", times in seconds from kT0; an open end stays empty.
std::string describe(const LineEvent& e) {
  std::string text = fmt::format("{} {}-", lineEventKindName(e.kind), e.start - kT0);
  if (e.end) text += fmt::format("{}", *e.end - kT0);
  if (!e.cause.empty()) text += " " + e.cause;
  if (e.lossPercent) text += fmt::format(" {:.1f}%", *e.lossPercent);
  return text;
}

void take(std::vector<std::string>& out, const std::vector<LineEvent>& events) {
  for (const LineEvent& e : events) out.push_back(describe(e));
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// A check of a telemetry tick, given once the pattern's second `after` was fed.
struct Check {
  int after = 0;
  int at = 0;
  bool dnsOk = true;
  bool portal = false;
};
Check checked(int after, int at) { return Check{after, at, true, false}; }
Check dnsFailed(int after, int at) { return Check{after, at, false, false}; }
Check portalSeen(int after, int at) { return Check{after, at, true, true}; }

// Feeds the pattern from kT0, with the checks in between; the events as described.
std::vector<std::string> run(LineWatch& watch, const std::string& pattern,
                             const std::vector<Check>& checks = {}, int from = 0) {
  std::vector<std::string> out;
  const auto giveChecks = [&](int after) {
    for (const Check& c : checks) {
      if (c.after != after) continue;
      take(out,
           watch.addCheck({.at = kT0 + c.at + 0.4, .dnsOk = c.dnsOk, .captivePortal = c.portal}));
    }
  };
  giveChecks(from - 1);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const int offset = from + static_cast<int>(i);
    if (const std::optional<LineSecond> s = secondOf(pattern[i], kT0 + offset)) {
      take(out, watch.addSecond(*s));
    }
    giveChecks(offset);
  }
  return out;
}

std::vector<std::string> run(const std::string& pattern, const std::vector<Check>& checks = {}) {
  LineWatch watch;
  return run(watch, pattern, checks);
}

using Events = std::vector<std::string>;

TEST(LineWatchTest, OutagesAndBlips) {
  const struct {
    const char* name;
    std::string pattern;
    Events want;
  } cases[] = {
      {"one silent second", "AAxAA", {"blip 2-3"}},
      // Answered at 1 and next at 4: three seconds without an answer, two silent seconds.
      {"three seconds between answers", "AAxxAA", {"blip 2-4"}},
      {"three silent seconds",
       "AAxxxAA",
       {"outage 2- gateway unreachable", "outage 2-5 gateway unreachable"}},
      {"45 s silence",
       "AA" + repeat(45, 'x') + "AA",
       {"outage 2- gateway unreachable", "outage 2-47 gateway unreachable"}},
      {"one dead resolver", "AA" + repeat(45, 'a') + "AA", {}},
      {"gateway answering",
       "AA" + repeat(10, 'g') + "AA",
       {"outage 2- internet unreachable", "outage 2-12 internet unreachable"}},
      {"no gateway target",
       "AApppAA",
       {"outage 2- internet unreachable", "outage 2-5 internet unreachable"}},
      {"no network", "AAnnnnAA", {"outage 2- no network", "outage 2-6 no network"}},
      {"still going", "AAxxxx", {"outage 2- gateway unreachable"}},
      {"silence from the first second",
       "xxxAA",
       {"outage 0- gateway unreachable", "outage 0-3 gateway unreachable"}},
      // Ends on two answered seconds, at the first of them.
      {"two answered seconds end it",
       "AAxxxxAAxxxAA",
       {"outage 2- gateway unreachable", "outage 2-6 gateway unreachable",
        "outage 8- gateway unreachable", "outage 8-11 gateway unreachable"}},
      {"one answered second does not",
       "AAxxxxAxxxAA",
       {"outage 2- gateway unreachable", "outage 2-10 gateway unreachable"}},
      {"one answered second twice",
       "AAxxxAxAxAA",
       {"outage 2- gateway unreachable", "outage 2-9 gateway unreachable"}},
      {"blips back to back", "AxxAxxAxA", {"blip 1-3", "blip 4-6", "blip 7-8"}},
      // Missing seconds break a silence (no blip: it may have gone on) but not an outage.
      {"gap in a short silence", "AAxx..xAA", {"blip 6-7"}},
      {"gap in an outage",
       "AAxxx..xAA",
       {"outage 2- gateway unreachable", "outage 2-8 gateway unreachable"}},
      {"gap in the answered pair", "AAxxxA.AxA", {"outage 2- gateway unreachable"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern), c.want) << c.name;
}

TEST(LineWatchTest, OddInputIsClampedOrIgnored) {
  LineWatch watch;
  Events got;
  const auto feed = [&](double second, int sent, int answered) {
    LineSecond s;
    s.second = kT0 + second;
    s.resolversSent = sent;
    s.resolversAnswered = answered;
    s.gatewayAnswered = false;
    take(got, watch.addSecond(s));
  };
  feed(0, 3, 3);
  feed(1, 3, -1);   // no answer
  feed(2.6, 3, 0);  // taken as second 2
  feed(std::nan(""), 3, 3);
  feed(2, 3, 3);  // already taken
  feed(3, 3, 0);
  feed(4, 3, 7);  // three answers at most
  feed(5, 3, 3);
  EXPECT_EQ(got, (Events{"outage 1- gateway unreachable", "outage 1-4 gateway unreachable"}));
  EXPECT_EQ(watch.addCheck(LineCheck{std::nan(""), false, true}).size(), 0u);
  EXPECT_EQ(watch.asleep(kT0 + 20, kT0 + 10).size(), 0u);
  EXPECT_EQ(watch.asleep(kT0 + 20, HUGE_VAL).size(), 0u);
  // None of it left a trace: the next silence is judged as ever.
  got.clear();
  for (int i = 6; i < 9; ++i) feed(i, 3, 0);
  feed(9, 3, 3);
  feed(10, 3, 3);
  EXPECT_EQ(got, (Events{"outage 6- gateway unreachable", "outage 6-9 gateway unreachable"}));
}

TEST(LineWatchTest, CauseFromTheFirstSecondsThenAfterThreeOfAnother) {
  const struct {
    const char* name;
    std::string pattern;
    Events want;
  } cases[] = {
      {"most of the first three",
       "AAgxgAA",
       {"outage 2- internet unreachable", "outage 2-5 internet unreachable"}},
      {"all different: the first in order",
       "AAgxnAA",
       {"outage 2- no network", "outage 2-5 no network"}},
      {"three of another change it",
       "AAxxxgggAA",
       {"outage 2- gateway unreachable", "outage 2- internet unreachable",
        "outage 2-8 internet unreachable"}},
      {"two of another do not",
       "AAxxxggxAA",
       {"outage 2- gateway unreachable", "outage 2-8 gateway unreachable"}},
      {"the run survives a lone answer",
       "AAxxxgAggAA",
       {"outage 2- gateway unreachable", "outage 2- internet unreachable",
        "outage 2-9 internet unreachable"}},
      {"network gone later",
       "AAgggnnnnAA",
       {"outage 2- internet unreachable", "outage 2- no network", "outage 2-9 no network"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern), c.want) << c.name;
}

TEST(LineWatchTest, CaptivePortal) {
  const std::string gone = repeat(10, 'A') + repeat(10, 'g') + "AA";
  const struct {
    const char* name;
    std::string pattern;
    std::vector<Check> checks;
    Events want;
  } cases[] = {
      {"seen as the outage begins",
       gone,
       {portalSeen(11, 11)},
       {"outage 10- captive portal", "outage 10-20 captive portal"}},
      {"seen later",
       gone,
       {portalSeen(14, 14)},
       {"outage 10- internet unreachable", "outage 10- captive portal",
        "outage 10-20 captive portal"}},
      {"seen just before",
       gone,
       {portalSeen(5, 5)},
       {"outage 10- captive portal", "outage 10-20 captive portal"}},
      {"seen long before",
       repeat(50, 'A') + "gggAA",
       {portalSeen(5, 5)},
       {"outage 50- internet unreachable", "outage 50-53 internet unreachable"}},
      {"gone by the next check",
       gone,
       {portalSeen(2, 2), checked(8, 8)},
       {"outage 10- internet unreachable", "outage 10-20 internet unreachable"}},
      {"no network wins",
       repeat(10, 'A') + "nnnAA",
       {portalSeen(11, 11)},
       {"outage 10- no network", "outage 10-13 no network"}},
      {"over a silent gateway",
       repeat(10, 'A') + "xxxAA",
       {portalSeen(11, 11)},
       {"outage 10- captive portal", "outage 10-13 captive portal"}},
      {"no outage, no event", repeat(30, 'A'), {portalSeen(11, 11)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern, c.checks), c.want) << c.name;
}

TEST(LineWatchTest, DnsFailing) {
  const std::string line = repeat(40, 'A');
  const struct {
    const char* name;
    std::string pattern;
    std::vector<Check> checks;
    Events want;
  } cases[] = {
      {"failing until a check passes",
       line,
       {dnsFailed(12, 10), dnsFailed(22, 20), checked(32, 30)},
       {"dns_failing 10-", "dns_failing 10-30"}},
      {"the check ahead of its second", line, {dnsFailed(5, 10)}, {"dns_failing 10-"}},
      {"a passing check alone", line, {checked(12, 10)}, {}},
      {"its second silent: the blip says it",
       repeat(10, 'A') + "xx" + repeat(10, 'A'),
       {dnsFailed(12, 10)},
       {"blip 10-12"}},
      {"inside an outage",
       repeat(10, 'A') + repeat(10, 'x') + "AA",
       {dnsFailed(15, 14)},
       {"outage 10- gateway unreachable", "outage 10-20 gateway unreachable"}},
      {"an outage ends it",
       repeat(20, 'A') + "xxxxxAA",
       {dnsFailed(12, 10)},
       {"dns_failing 10-", "dns_failing 10-20", "outage 20- gateway unreachable",
        "outage 20-25 gateway unreachable"}},
      {"its second not seen", "AAAA......AAAA", {dnsFailed(12, 7)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern, c.checks), c.want) << c.name;
}

TEST(LineWatchTest, DegradedMinutes) {
  const std::string clean = repeat(60, 'A');
  const struct {
    const char* name;
    std::string pattern;
    Events want;
  } cases[] = {
      // 9 of 180 echoes lost is 5 %; 8 are not.
      {"5 % of a minute",
       repeat(9, 'a') + repeat(51, 'A') + clean + "A",
       {"degraded 0- 5.0%", "degraded 0-60 5.0%"}},
      {"under 5 %", repeat(8, 'a') + repeat(52, 'A') + clean + "A", {}},
      {"two minutes in a row",
       repeat(9, 'a') + repeat(51, 'A') + repeat(18, 'a') + repeat(42, 'A') + clean + "A",
       {"degraded 0- 5.0%", "degraded 0- 7.5%", "degraded 0-120 7.5%"}},
      {"a clean minute between",
       repeat(9, 'a') + repeat(51, 'A') + clean + repeat(9, 'a') + repeat(51, 'A') + "A",
       {"degraded 0- 5.0%", "degraded 0-60 5.0%", "degraded 120- 5.0%"}},
      // Blips are loss; 2 silent seconds and 3 with one resolver silent make 9 of 180.
      {"a blip counts",
       "Axx" + repeat(3, 'a') + repeat(54, 'A') + clean + "A",
       {"blip 1-3", "degraded 0- 5.0%", "degraded 0-60 5.0%"}},
      // Outage seconds do not: the rest of the minute is clean.
      {"an outage does not",
       repeat(20, 'A') + repeat(30, 'x') + repeat(10, 'A') + clean + "A",
       {"outage 20- gateway unreachable", "outage 20-50 gateway unreachable"}},
      {"too few echoes to say", repeat(55, '.') + repeat(5, 'a') + clean + "A", {}},
      // A silence over the minute's end is settled before the minute is.
      {"a silence across the minute's end",
       repeat(6, 'a') + repeat(53, 'A') + "xx" + repeat(59, 'A') + "A",
       {"blip 59-61", "degraded 0- 5.0%", "degraded 0-60 5.0%"}},
      {"an outage across the minute's end",
       repeat(6, 'a') + repeat(53, 'A') + "xxx" + repeat(58, 'A') + "A",
       {"outage 59- gateway unreachable", "outage 59-62 gateway unreachable"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern), c.want) << c.name;
}

TEST(LineWatchTest, StopEndsWhatIsOpenAtTheNextSecond) {
  LineWatch watch;
  EXPECT_EQ(run(watch, repeat(70, 'a') + repeat(3, 'x'), {dnsFailed(65, 65)}),
            (Events{"degraded 0- 33.3%", "dns_failing 65-", "dns_failing 65-70",
                    "outage 70- gateway unreachable"}));
  Events stopped;
  take(stopped, watch.stop());
  // The minute under way counts as far as it went.
  EXPECT_EQ(stopped, (Events{"outage 70-73 gateway unreachable", "degraded 0- 33.3%",
                             "degraded 0-73 33.3%"}));
  EXPECT_EQ(LineWatch().stop().size(), 0u);
}

TEST(LineWatchTest, Sleep) {
  const struct {
    const char* name;
    std::string before;
    double start, end;  // of the sleep, from kT0
    std::string after;  // fed from the second the sleep gave as its end
    Events want;
  } cases[] = {
      {"an outage ends at the sleep",
       "AAxxxxx",
       7.4,
       100.2,
       "AAA",
       {"outage 2- gateway unreachable", "outage 2-7 gateway unreachable", "asleep 7-101",
        "awake"}},
      // The silence of suspending is no blip, and the seconds after the wake start afresh.
      {"a short silence is dropped", "AAxx", 4, 60, "xxAA", {"asleep 4-60", "awake", "blip 60-62"}},
      {"a sleep never starts before a second taken",
       "AAAA",
       2.5,
       30.5,
       "AA",
       {"asleep 4-31", "awake"}},
      {"nothing fed yet",
       "",
       3,
       9,
       "xxxAA",
       {"asleep 3-9", "awake", "outage 9- gateway unreachable", "outage 9-12 gateway unreachable"}},
  };
  for (const auto& c : cases) {
    LineWatch watch;
    Events got = run(watch, c.before);
    take(got, watch.asleep(kT0 + c.start, kT0 + c.end));
    // Echoes sent before and during the sleep, lost to it, come in late and are not taken.
    for (double s = std::floor(c.start) - 2; s < std::ceil(c.end); s += 1) {
      take(got, watch.addSecond(*secondOf('x', kT0 + s)));
    }
    got.push_back("awake");
    append(got, run(watch, c.after, {}, static_cast<int>(std::ceil(c.end))));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LineWatchTest, SleepEndsDnsFailingAndForgetsThePortal) {
  LineWatch watch;
  EXPECT_EQ(run(watch, repeat(20, 'A'), {dnsFailed(12, 10), Check{15, 15, false, true}}),
            (Events{"dns_failing 10-"}));
  Events got;
  take(got, watch.asleep(kT0 + 20, kT0 + 25));
  append(got, run(watch, "gggAA", {}, 25));
  EXPECT_EQ(got, (Events{"dns_failing 10-20", "asleep 20-25", "outage 25- internet unreachable",
                         "outage 25-28 internet unreachable"}));
}

struct FakeClocks {
  double boot = 5000;
  double mono = 4000;
  double wall = kT0;
  SleepClocks clocks() {
    return {[this] { return boot; }, [this] { return mono; }, [this] { return wall; }};
  }
  void awake(double seconds) {
    boot += seconds;
    mono += seconds;
    wall += seconds;
  }
  void asleep(double seconds) {
    boot += seconds;
    wall += seconds;
  }
};

TEST(SleepWatchTest, TheBootClockMovingAheadIsASleep) {
  FakeClocks fake;
  SleepWatch watch(fake.clocks());
  EXPECT_EQ(watch.poll(), std::nullopt);
  fake.awake(1);
  EXPECT_EQ(watch.poll(), std::nullopt);
  // Under the threshold: left to the per-second rules.
  fake.asleep(1.9);
  fake.awake(0.1);
  EXPECT_EQ(watch.poll(), std::nullopt);
  fake.awake(0.5);
  fake.asleep(3600.2);
  fake.awake(0.3);
  const std::optional<SleepPeriod> slept = watch.poll();
  ASSERT_TRUE(slept.has_value());
  // The wake is taken as the poll's time; the sleep is as long as the clocks parted.
  EXPECT_EQ(slept->start, std::floor(fake.wall - 3600.2));
  EXPECT_EQ(slept->end, std::ceil(fake.wall));
  fake.awake(1);
  EXPECT_EQ(watch.poll(), std::nullopt);
}

TEST(SleepWatchTest, SystemClocksTellNoSleepBetweenTwoPolls) {
  SleepWatch watch(systemSleepClocks());
  EXPECT_EQ(watch.poll(), std::nullopt);
}

TEST(HasDefaultRouteTest, OnlyAnUpRouteToEverywhere) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const struct {
    const char* name;
    std::string routes;
    bool want;
  } cases[] = {
      {"via a gateway", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true},
      {"point to point", "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {"local subnet only", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       false},
      {"half the space", "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n", false},
      {"not up", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"flags unreadable", "eth0\t00000000\t0102A8C0\tzz\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"cut short", "eth0\t00000000\t0102A8C0\t0003\n", false},
      {"no routes", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasDefaultRoute(header + c.routes), c.want) << c.name;
  }
  // The header line is never a route, whatever it holds.
  EXPECT_FALSE(hasDefaultRoute("eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"));
}

// An event as describe() gives it, marked when the watch gave it rather than the line.
std::string described(const LineEvent& e, EventSource source) {
  return describe(e) + (source == EventSource::kWatch ? " by the watch" : "");
}

// The monitor fills in the network from the route table for silent seconds, and a sleep between
// two seconds reaches the watch before the second after it.
TEST(LineMonitorTest, NetworkFromTheRouteTableAndSleepsBetweenSeconds) {
  const testing::TempDir dir;
  const std::string routes = dir.path + "/route";
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string viaGateway =
      header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  FakeClocks fake;
  std::vector<std::string> seen;
  LineMonitor monitor([&](const LineEvent& e, EventSource s) { seen.push_back(described(e, s)); },
                      fake.clocks(), routes);
  double t = kT0;
  const auto feed = [&](int seconds, int answered, std::optional<bool> gateway) {
    for (int i = 0; i < seconds; ++i, fake.awake(1)) {
      LineSecond s;
      s.second = t++;
      s.resolversSent = 3;
      s.resolversAnswered = answered;
      s.gatewayAnswered = gateway;
      monitor.addSecond(s);
    }
  };

  testing::writeFile(routes, header);  // no default route: no network
  feed(3, 3, true);
  feed(5, 0, std::nullopt);
  feed(2, 3, true);
  testing::writeFile(routes, viaGateway);
  feed(4, 0, false);
  feed(2, 3, true);
  // Asleep for ten minutes, then an answered line: no outage for the sleep.
  fake.asleep(600);
  t += 600;
  feed(3, 3, true);
  monitor.stop();
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "outage 3- no network", "outage 3-8 no network", "outage 10- gateway unreachable",
                "outage 10-14 gateway unreachable", "asleep 16-616 by the watch"}))
      << fmt::format("{}", fmt::join(seen, " | "));

  // An unreadable route table counts as no network.
  std::vector<std::string> more;
  LineMonitor unread([&](const LineEvent& e, EventSource s) { more.push_back(described(e, s)); },
                     fake.clocks(), dir.path + "/missing");
  for (int i = 0; i < 3; ++i) {
    LineSecond s;
    s.second = kT0 + i;
    s.resolversSent = 3;
    s.gatewayAnswered = false;
    unread.addSecond(s);
  }
  EXPECT_EQ(more, (std::vector<std::string>{"outage 0- no network"}));
}

// An outage a sleep or the watch's stop ends is ended by the watch, not by the line: it may go on.
TEST(LineMonitorTest, OutagesTheWatchEndsAreToldApart) {
  const testing::TempDir dir;
  const std::string routes = dir.path + "/route";
  testing::writeFile(
      routes,
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  FakeClocks fake;
  std::vector<std::string> seen;
  LineMonitor monitor([&](const LineEvent& e, EventSource s) { seen.push_back(described(e, s)); },
                      fake.clocks(), routes);
  double t = kT0;
  const auto feed = [&](int seconds, int answered) {
    for (int i = 0; i < seconds; ++i, fake.awake(1)) {
      LineSecond s;
      s.second = t++;
      s.resolversSent = 3;
      s.resolversAnswered = answered;
      s.gatewayAnswered = true;
      monitor.addSecond(s);
    }
  };
  feed(4, 0);
  fake.asleep(60);
  t += 60;
  feed(3, 0);
  feed(2, 3);
  feed(3, 0);
  monitor.stop();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "outage 0- internet unreachable",
                      "outage 0-4 internet unreachable by the watch",
                      "asleep 4-64 by the watch",
                      "outage 64- internet unreachable",
                      "outage 64-67 internet unreachable",
                      "outage 69- internet unreachable",
                      "outage 69-72 internet unreachable by the watch",
                  }))
      << fmt::format("{}", fmt::join(seen, " | "));
}

}  // namespace
}  // namespace quillon
