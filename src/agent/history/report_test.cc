/*
 * Checks the report's JSON against figures worked out by hand from made-up records, line events
 * and speed results. The helpers take times as seconds after one Monday midnight UTC and add that
 * base themselves; reportOf then runs the builder from construction through add to json. Each test
 * sets TZ before it builds a report, because hours and weekdays are taken in local time. Several
 * tests share one Fixture and look at different parts of its report. The last test writes that
 * Fixture to disk and expects historyReport to give the same JSON as the builder fed from memory.
 */
#include "history/report.h"

#include <gtest/gtest.h>

#include <functional>

#include "history/events.h"
#include "history/speed_results.h"
#include "support/env.h"
#include "support/files.h"

namespace quillon {
namespace {

constexpr double kMonday = 1767571200;  // 2026-01-05 00:00:00 UTC, a Monday
constexpr double kHour = 3600;

// Records every `step` seconds over [from, to) of kMonday, left out where `skip` says so, each
// filled in by `fill` (online with latency 10 and no loss unless it changes them).
std::vector<HistoryRecord> records(double from, double to, double step,
                                   const std::function<void(HistoryRecord&)>& fill,
                                   const std::function<bool(double)>& skip = nullptr) {
  // `skip` is given the offset from kMonday while `fill` sees the record with its absolute time,
  // so a fill has to allow for kMonday itself. No record falls on `to`: from 0 to 14400 in steps
  // of 10 the last one is at 14390.
  std::vector<HistoryRecord> out;
  for (double t = from; t < to; t += step) {
    if (skip && skip(t)) continue;
    HistoryRecord r;
    r.ts = kMonday + t;
    r.online = true;
    r.latency = 10;
    r.loss = 0;
    fill(r);
    // Must come after `fill`, which may set a latency and a loss without looking at `online`, as
    // the Fixture's does. An offline record then still ends up with no latency and a loss of 100.
    if (!r.online) {
      r.latency.reset();
      r.loss = 100;
    }
    out.push_back(r);
  }
  return out;
}

// `start` and `end` are offsets from kMonday, and the last field stays empty. An event without a
// cause gets the empty string.
LineEvent event(LineEventKind kind, double start, double end, std::string cause = "") {
  return {kind, kMonday + start, kMonday + end, std::move(cause), std::nullopt};
}

// A missing rate is written as null with its key kept. The mode is there to show that the report
// picks its own keys: the exact comparisons of single tests below have no such key.
Json speedResult(double at, std::optional<double> down, std::optional<double> up) {
  return {{"ts", kMonday + at},
          {"down_mbps", down ? Json(*down) : Json(nullptr)},
          {"up_mbps", up ? Json(*up) : Json(nullptr)},
          {"mode", "manual"}};
}

// `result` with the latency its test measured under load (and a key the report leaves out).
Json underLoad(Json result) {
  result.update({{"idle_ms", 20.5},
                 {"loaded_down_ms", 180.25},
                 {"loaded_up_ms", 60},
                 {"latency_increase_ms", 159.75},
                 {"grade", "C"},
                 {"bytes_down", 1e8}});
  return result;
}

// Records are added in the order given, so `recs` has to be oldest first, and so do `events`. The
// speed results may come in another order; the evening test passes its earliest one last.
Json reportOf(const HistorySpan& span, double now, std::vector<LineEvent> events,
              const std::vector<HistoryRecord>& recs, const std::vector<Json>& speed,
              const ContractedPlan& plan) {
  HistoryReportBuilder builder(span, now, std::move(events));
  for (const HistoryRecord& r : recs) builder.add(r);
  return builder.json(speed, plan);
}

// Four hours of records every 10 s, UTC: offline over [600, 1200) before the line watch's first
// event, not measuring over (3590, 4800), a line outage of 90 s while the records saw the line up,
// 200 s asleep between two records 210 s apart, a degraded minute and a half, a failing lookup and
// a blip.
struct Fixture {
  HistorySpan span{kMonday, kMonday + 4 * kHour, ""};
  // Oldest first, as the builder expects. Each kind appears once with a length of its own (90,
  // 200, 120, 30 and 2 s), so time booked under the wrong kind changes a total.
  std::vector<LineEvent> events = {
      event(LineEventKind::kOutage, 7200, 7290, std::string(kCauseInternetUnreachable)),
      event(LineEventKind::kAsleep, 9000, 9200),
      event(LineEventKind::kDegraded, 10000, 10120),
      event(LineEventKind::kDnsFailing, 11000, 11030),
      event(LineEventKind::kBlip, 12000, 12002),
  };
  // The gaps run from the last record before them to the first one after: 3590 to 4800 is 1210 s,
  // too long to count as measured, and 8990 to 9200 is 210 s, of which the asleep event covers
  // 200.
  std::vector<HistoryRecord> recs = records(
      0, 4 * kHour, 10,
      [](HistoryRecord& r) {
        const double t = r.ts - kMonday;
        r.online = t < 600 || t >= 1200;
        // Each hour gets its own latency, 10 to 13, and the third hour alone a loss of 1, so a
        // record put into the wrong hour would move that hour's mean.
        r.latency = 10 + std::floor(t / kHour);
        r.loss = t >= 2 * kHour && t < 3 * kHour ? 1 : 0;
      },
      [](double t) { return (t > 3590 && t < 4800) || (t > 8990 && t < 9200); });
  // The result at 20000 lies past the span's end at 14400 and has to be left out. The one at 8000
  // has no upload rate, which leaves four download values and three upload values.
  std::vector<Json> speed = {speedResult(1000, 100, 20), underLoad(speedResult(5000, 40, 9)),
                             speedResult(8000, 90, std::nullopt), speedResult(12000, 70, 5),
                             speedResult(20000, 1, 1)};
};

TEST(HistoryReport, AvailabilityOutagesAndLostTime) {
  testing::ScopedEnv zone("TZ", "UTC0");
  const Fixture f;
  // Worked through: 14400 - 1210 - 200 = 12990 s measured, less 690 s down gives 12300 s up, and
  // 12300 / 12990 is 94.688 percent. The sum comes out only if the 10 s between the last record at
  // 14390 and the span's end are counted too.
  const Json report = reportOf(f.span, kMonday + 10 * kHour, f.events, f.recs, f.speed, {});
  // Between records: 14400 s less the 1210 s not measured; 90 s of line outage and 200 s asleep
  // are not up time, nor the 600 s found from the records. Down: 600 + 90.
  EXPECT_EQ(report["availability"], Json({{"percent", 94.688},
                                          {"up_seconds", 12300},
                                          {"down_seconds", 690},
                                          {"measured_seconds", 12990},
                                          {"asleep_seconds", 200}}));
  // The outage found from the records runs from the first offline record at 600 to the first
  // online one at 1200 and has no cause. The one from the events keeps its cause although the
  // records saw the line up, and both stand in one list by time.
  EXPECT_EQ(report["outages"], Json::parse(R"([
    {"start": 1767571800, "end": 1767572400, "ongoing": false, "duration": 600, "cause": null},
    {"start": 1767578400, "end": 1767578490, "ongoing": false, "duration": 90,
     "cause": "internet unreachable"}])"));
  // Degraded and DNS-failing time is reported here but does not lower the availability:
  // down_seconds above is 690, the two outages alone. Blips have a count and no seconds.
  EXPECT_EQ(report["lost"], Json::parse(R"({"outages": {"count": 2, "seconds": 690},
    "degraded": {"count": 1, "seconds": 120}, "dns_failing": {"count": 1, "seconds": 30},
    "blips": {"count": 1}})"));
  EXPECT_EQ(report["from"], kMonday);
  EXPECT_EQ(report["to"], kMonday + 4 * kHour);
  EXPECT_EQ(report["made"], kMonday + 10 * kHour);
}

TEST(HistoryReport, SpeedAgainstThePlanOrWithoutOne) {
  testing::ScopedEnv zone("TZ", "UTC0");
  const Fixture f;
  // The download rates sorted are 40, 70, 90, 100: the median is (70 + 90) / 2 = 80, one of four
  // is under 50 and two are under 80. The upload rates are 5, 9, 20 against a plan of 10: the 5 is
  // exactly half and so not below it, while one of three is under 8, 33.33 percent.
  const Json withPlan =
      reportOf(f.span, kMonday + 10 * kHour, f.events, f.recs, f.speed, {100, 10})["speed"];
  EXPECT_EQ(withPlan["plan"], Json({{"down_mbps", 100}, {"up_mbps", 10}}));
  EXPECT_EQ(withPlan["tests"].size(), 4u);
  // A test that measured no latency under load has none; one that did shows its figures.
  EXPECT_EQ(withPlan["tests"][2], Json({{"ts", kMonday + 8000},
                                        {"down_mbps", 90},
                                        {"up_mbps", nullptr},
                                        {"idle_ms", nullptr},
                                        {"loaded_down_ms", nullptr},
                                        {"loaded_up_ms", nullptr},
                                        {"latency_increase_ms", nullptr},
                                        {"grade", nullptr}}));
  EXPECT_EQ(withPlan["tests"][1], Json({{"ts", kMonday + 5000},
                                        {"down_mbps", 40},
                                        {"up_mbps", 9},
                                        {"idle_ms", 20.5},
                                        {"loaded_down_ms", 180.25},
                                        {"loaded_up_ms", 60},
                                        {"latency_increase_ms", 159.75},
                                        {"grade", "C"}}));
  EXPECT_EQ(
      withPlan["down"],
      Json({{"tests", 4}, {"median", 80}, {"worst", 40}, {"below_50", 25}, {"below_80", 50}}));
  EXPECT_EQ(
      withPlan["up"],
      Json({{"tests", 3}, {"median", 9}, {"worst", 5}, {"below_50", 0}, {"below_80", 33.33}}));
  // Without a contracted rate the two shares are missing altogether, not null, which the exact
  // comparison of "down" checks.
  const Json noPlan =
      reportOf(f.span, kMonday + 10 * kHour, f.events, f.recs, f.speed, {})["speed"];
  EXPECT_EQ(noPlan["plan"], nullptr);
  EXPECT_EQ(noPlan["down"], Json({{"tests", 4}, {"median", 80}, {"worst", 40}}));
  // Each direction stands alone: a rate of 0 shows as null in the plan and drops the shares for
  // that direction.
  const Json downOnly =
      reportOf(f.span, kMonday + 10 * kHour, f.events, f.recs, f.speed, {100, 0})["speed"];
  EXPECT_EQ(downOnly["plan"], Json({{"down_mbps", 100}, {"up_mbps", nullptr}}));
  EXPECT_FALSE(downOnly["up"].contains("below_50"));
  // With a plan but no tests the shares are present and null, since there is nothing to take a
  // percentage of; a 0 would read as no test falling short.
  const Json none = reportOf(f.span, kMonday + 10 * kHour, {}, {}, {}, {100, 10})["speed"];
  EXPECT_EQ(none["down"], Json({{"tests", 0},
                                {"median", nullptr},
                                {"worst", nullptr},
                                {"below_50", nullptr},
                                {"below_80", nullptr}}));
}

TEST(HistoryReport, GridOfMeansByLocalWeekdayAndHour) {
  testing::ScopedEnv zone("TZ", "UTC0");
  const Fixture f;
  const Json grid = reportOf(f.span, kMonday + 10 * kHour, f.events, f.recs, f.speed, {})["grid"];
  EXPECT_EQ(grid["statistic"], "mean");
  // The sizes are asserted because the lines below index into these arrays.
  ASSERT_EQ(grid["latency"].size(), 7u);
  ASSERT_EQ(grid["latency"][0].size(), 24u);
  // Monday's first four hours: online records only (hour 0 lost 60 to the outage, hour 1 was not
  // measured until 4800, hour 2 slept 20 records' time).
  EXPECT_EQ(grid["records"][0][0], 300);
  EXPECT_EQ(grid["records"][0][1], 240);
  // The nine records during the line outage of 7200 to 7290 are online and stay in the count: 360
  // less the 20 skipped for sleep is 340.
  EXPECT_EQ(grid["records"][0][2], 340);
  EXPECT_EQ(grid["records"][0][3], 360);
  EXPECT_EQ(grid["records"][0][4], 0);
  for (int hour = 0; hour < 4; ++hour) EXPECT_EQ(grid["latency"][0][hour], 10 + hour);
  EXPECT_EQ(grid["loss"][0][1], 0);
  EXPECT_EQ(grid["loss"][0][2], 1);
  // A cell without records is null in the means and 0 in the counts, so an hour not measured can't
  // pass for one with no loss.
  EXPECT_EQ(grid["latency"][0][4], nullptr);
  EXPECT_EQ(grid["loss"][1][0], nullptr);
}

// An hour ahead of UTC: the evening is 18:00 to 22:00 UTC.
TEST(HistoryReport, EveningAgainstTheRestInLocalTime) {
  // In a POSIX TZ string the offset is what is added to local time to get UTC, so -1 means an hour
  // ahead.
  testing::ScopedEnv zone("TZ", "CET-1");
  // 18:00 to midnight local time. At one record a minute that makes 360 records, 240 in the
  // evening and 120 in the hours on either side of it.
  const HistorySpan span{kMonday + 17 * kHour, kMonday + 23 * kHour, ""};
  const auto recs = records(17 * kHour, 23 * kHour, 60, [](HistoryRecord& r) {
    const double t = r.ts - kMonday;
    const bool evening = t >= 18 * kHour && t < 22 * kHour;
    r.latency = evening ? 30 : 10;
    r.loss = evening ? 2 : 0;
  });
  // Lies across the start of the evening at 18:00 UTC, so its 900 s have to be split: 300 to the
  // rest and 600 to the evening.
  const std::vector<LineEvent> events = {event(LineEventKind::kOutage, 18 * kHour - 300,
                                               18 * kHour + 600,
                                               std::string(kCauseGatewayUnreachable))};
  // The evening's medians are the means of its two tests, (50 + 70) / 2 = 60 and (10 + 30) / 2 =
  // 20. The test at 17:30 UTC is 18:30 local and belongs to the rest.
  const std::vector<Json> speed = {speedResult(19 * kHour, 50, 10), speedResult(20 * kHour, 70, 30),
                                   speedResult(17.5 * kHour, 100, 40)};
  const Json report = reportOf(span, kMonday + 30 * kHour, events, recs, speed, {});
  EXPECT_EQ(report["evening"], Json::parse(R"({"from_hour": 19, "to_hour": 23,
    "evening": {"latency": 30, "loss": 2, "records": 240, "outage_seconds": 600, "speed_tests": 2,
                "down_mbps": 60, "up_mbps": 20},
    "rest": {"latency": 10, "loss": 0, "records": 120, "outage_seconds": 300, "speed_tests": 1,
             "down_mbps": 100, "up_mbps": 40}})"));
  // The grid uses the local hour as well: 18 and 23 lie outside the evening, 19 is its first hour.
  // Tuesday's first local hour starts at 23:00 UTC, where the span ends, and stays empty.
  EXPECT_EQ(report["grid"]["latency"][0][18], 10);
  EXPECT_EQ(report["grid"]["latency"][0][19], 30);
  EXPECT_EQ(report["grid"]["records"][0][22], 60);
  EXPECT_EQ(report["grid"]["latency"][0][23], 10);
  EXPECT_EQ(report["grid"]["records"][1][0], 0);
}

// An outage found from the records that goes on at the span's end: ongoing when the span ends
// now, cut at the span's end when it ended earlier.
TEST(HistoryReport, AnOutageAtTheEndOfTheSpan) {
  testing::ScopedEnv zone("TZ", "UTC0");
  const auto recs =
      records(0, kHour, 10, [](HistoryRecord& r) { r.online = r.ts < kMonday + 1500; });
  // `to` and `now` are offsets from kMonday. The line is up for the first 1500 s in both cases, so
  // the shares are 1500 / 1800 and 1500 / 1700. The outage lasts to the span's end, 10 s past the
  // last record.
  const struct {
    double to, now;
    Json outage;
    double percent;
  } cases[] = {
      {1800,
       1800,
       {{"start", kMonday + 1500}, {"end", nullptr}, {"ongoing", true}, {"duration", 300}},
       83.333},
      {1700,
       5000,
       {{"start", kMonday + 1500}, {"end", kMonday + 1700}, {"ongoing", false}, {"duration", 200}},
       88.235},
  };
  for (const auto& c : cases) {
    // The builder expects records of the span alone, so those from `to` on are dropped before they
    // reach it.
    std::vector<HistoryRecord> upTo;
    for (const HistoryRecord& r : recs) {
      if (r.ts < kMonday + c.to) upTo.push_back(r);
    }
    const Json report = reportOf({kMonday, kMonday + c.to, ""}, kMonday + c.now, {}, upTo, {}, {});
    Json outage = c.outage;
    // Null in both cases, as the outage comes from records and not from an event.
    outage["cause"] = nullptr;
    EXPECT_EQ(report["outages"], Json::array({outage})) << c.to;
    EXPECT_EQ(report["availability"]["percent"], c.percent) << c.to;
  }
  // With nothing measured the percentage is null, which keeps an empty history apart from a line
  // that was down throughout.
  const Json empty = reportOf({kMonday, kMonday + kHour, ""}, kMonday + kHour, {}, {}, {}, {});
  EXPECT_EQ(empty["availability"]["percent"], nullptr);
  EXPECT_EQ(empty["outages"], Json::array());
}

TEST(HistoryReport, FromTheStoredHistory) {
  testing::ScopedEnv zone("TZ", "UTC0");
  quillon::testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const Fixture f;
  // The directory isn't created beforehand, so the first append has to do it. Each write is
  // asserted, so that a failed one stops the test here and doesn't show up later as a different
  // report.
  for (const HistoryRecord& r : f.recs) ASSERT_TRUE(appendHistory(dir, r).ok());
  for (const LineEvent& e : f.events) ASSERT_TRUE(recordLineEvent(dir, e).ok());
  for (const Json& s : f.speed) ASSERT_TRUE(appendSpeedResult(dir, s).ok());
  const double now = kMonday + 10 * kHour;
  // The stored speed results include the one outside the span, so both sides have to leave it out
  // to match.
  EXPECT_EQ(historyReport(dir, f.span, now, {100, 10}),
            reportOf(f.span, now, f.events, f.recs, f.speed, {100, 10}));
  EXPECT_EQ(historyReport(tmp.path + "/missing", f.span, now, {}),
            reportOf(f.span, now, {}, {}, {}, {}));
}

}  // namespace
}  // namespace quillon
