#include "history/query.h"

#include <gtest/gtest.h>

#include <random>

#include "support/env.h"
#include "support/files.h"

namespace quillon {
namespace {

// Records from a picture: one character per record, `step` seconds apart from t = 1000, with
// '.' online and delivered, 'x' offline, 'c' online but not delivered, ' ' no record (the agent
// was not measuring).
std::vector<HistoryRecord> records(const std::string& picture, double step = 10) {
  std::vector<HistoryRecord> out;
  for (size_t i = 0; i < picture.size(); ++i) {
    if (picture[i] == ' ') continue;
    HistoryRecord r;
    r.ts = 1000 + step * static_cast<double>(i);
    r.online = picture[i] != 'x';
    r.uploaded = picture[i] == '.';
    out.push_back(r);
  }
  return out;
}

HistoryPeriodFinder periodsOf(const std::vector<HistoryRecord>& records) {
  HistoryPeriodFinder finder;
  for (const HistoryRecord& r : records) finder.add(r);
  return finder;
}

Json seriesOf(const std::vector<HistoryRecord>& records, double from, double to, double minStep) {
  HistorySeriesBuilder builder(from, to, minStep);
  for (const HistoryRecord& r : records) builder.add(r);
  return builder.json();
}

std::string describe(const std::vector<HistoryPeriod>& periods) {
  std::string text;
  for (const HistoryPeriod& p : periods) {
    text += std::to_string(static_cast<int>(p.start)) + "-" +
            (p.end ? std::to_string(static_cast<int>(*p.end)) : std::string("ongoing")) + "/" +
            std::to_string(static_cast<int>(p.duration)) + "s/" + std::to_string(p.records) + " ";
  }
  return text;
}

TEST(HistoryPeriods, FindsOutagesAndCloudUnreachableRuns) {
  const struct {
    std::string picture;
    double step;
    double now;
    std::string outages;
    std::string unreachable;
  } cases[] = {
      {"", 10, 2000, "", ""},
      {"....", 10, 1040, "", ""},
      // Ends at the first record that is online again.
      {"..xxx..", 10, 1070, "1020-1050/30s/3 ", ""},
      // Reaches the newest record, which is recent: ongoing up to now.
      {"..xxx", 10, 1100, "1020-ongoing/80s/3 ", ""},
      // The newest record is long past: the agent stopped measuring; it ends at its last record.
      {"..xxx", 10, 5000, "1020-1040/20s/3 ", ""},
      // A gap in the records splits an outage.
      {"xx" + std::string(40, ' ') + "xx.", 10, 1450, "1000-1010/10s/2 1420-1440/20s/2 ", ""},
      {".cc.xcc", 10, 1065, "1040-1050/10s/1 ", "1010-1030/20s/2 1050-ongoing/15s/2 "},
  };
  for (const auto& c : cases) {
    const HistoryPeriodFinder periods = periodsOf(records(c.picture, c.step));
    EXPECT_EQ(describe(periods.outages(c.now)), c.outages) << "[" << c.picture << "]";
    EXPECT_EQ(describe(periods.cloudUnreachable(c.now)), c.unreachable) << "[" << c.picture << "]";
  }
}

TEST(HistoryRanges, KnowsFourNames) {
  EXPECT_EQ(historyRangeSeconds("1h"), 3600);
  EXPECT_EQ(historyRangeSeconds("24h"), 86400);
  EXPECT_EQ(historyRangeSeconds("7d"), 604800);
  EXPECT_EQ(historyRangeSeconds("30d"), 2592000);
  for (const char* bad : {"", "1d", "24H", " 1h", "1h ", "30d0"}) {
    EXPECT_FALSE(historyRangeSeconds(bad)) << bad;
  }
}

TEST(HistorySpans, ByNameOrByTheirEnds) {
  // A zone with summer time, written out so the test needs no zone database: 29 March 2026 has
  // 23 hours there.
  testing::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  const double now = 1800000000;
  struct Case {
    const char* range;
    const char* from;
    const char* to;
    double wantFrom;
    double wantTo;
  };
  for (const Case& c : {
           Case{"7d", "", "", now - 604800, now},
           Case{"", "2026-03-29", "2026-03-29", 1774738800, 1774738800 + 23 * 3600},
           Case{"", "2026-12-01", "2026-12-17", 1796079600, 1797548400},
           Case{"", "2024-02-29T23:00:00Z", "2024-03-01T01:30:00Z", 1709247600, 1709256600},
           Case{"", "2026-12-31", "2027-01-01T00:00:00Z", 1798671600, 1798761600},
       }) {
    const auto span = historySpan(c.range, c.from, c.to, now);
    ASSERT_TRUE(span.ok()) << c.range << c.from << c.to << ": " << span.status().message();
    EXPECT_EQ(span->from, c.wantFrom) << c.from;
    EXPECT_EQ(span->to, c.wantTo) << c.to;
    EXPECT_EQ(span->name, c.range);
  }

  const std::string date = " must be a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ)";
  struct Bad {
    const char* range;
    const char* from;
    const char* to;
    std::string error;
  };
  for (const Bad& c : {
           Bad{"", "", "", "range must be one of 1h, 24h, 7d, 30d"},
           Bad{"2d", "", "", "range must be one of 1h, 24h, 7d, 30d"},
           Bad{"7d", "2026-12-01", "", "give either range or from and to"},
           Bad{"", "2026-12-01", "", "from and to go together"},
           Bad{"", "", "2026-12-01", "from and to go together"},
           Bad{"", "2026-02-29", "2026-03-01", "from" + date},
           Bad{"", "2026-12-01", "2026-13-01", "to" + date},
           Bad{"", "2026-12-1", "2026-12-02", "from" + date},
           Bad{"", "2026-12-01T10:00:00", "2026-12-02", "from" + date},
           Bad{"", "2026-12-01T24:00:00Z", "2026-12-02", "from" + date},
           Bad{"", "2026-12-01", "2026-12-02T10:00:00+01:00", "to" + date},
           Bad{"", "1969-12-31", "2026-12-02", "from" + date},
           Bad{"", "+026-12-01", "2026-12-02", "from" + date},
           Bad{"", "2026-12-02", "2026-12-01", "from must be before to"},
           Bad{"", "2026-12-01T00:00:00Z", "2026-12-01T00:00:00Z", "from must be before to"},
       }) {
    const auto span = historySpan(c.range, c.from, c.to, now);
    ASSERT_FALSE(span.ok()) << c.range << c.from << c.to;
    EXPECT_EQ(span.status().message(), c.error) << c.range << c.from << c.to;
  }
}

TEST(HistorySeries, BucketsMinMeanMaxWithGaps) {
  std::vector<HistoryRecord> r = records("..  ..", 10);
  for (size_t i = 0; i < r.size(); ++i) r[i].latency = 10.0 * static_cast<double>(i + 1);
  // 60 s in buckets of 20 s: [1000,1020) [1020,1040) [1040,1060).
  const Json series = seriesOf(r, 1000, 1060, 20);
  EXPECT_EQ(series["step"], 20);
  EXPECT_EQ(series["records"], 4);
  EXPECT_EQ(series["t"], Json::parse("[1000,1020,1040]"));
  EXPECT_EQ(series["series"]["latency"]["min"], Json::parse("[10,null,30]"));
  EXPECT_EQ(series["series"]["latency"]["mean"], Json::parse("[15,null,35]"));
  EXPECT_EQ(series["series"]["latency"]["max"], Json::parse("[20,null,40]"));
  EXPECT_EQ(series["series"]["signal"]["mean"], Json::parse("[null,null,null]"));
  EXPECT_EQ(series["definitions"]["jitter"],
            "mean absolute difference of consecutive answered round trips to each target, ms");
}

TEST(HistorySeries, OneSeriesPerProbeInProbeOrder) {
  std::vector<HistoryRecord> r = records("...", 10);
  r[0].probes = {11, 21, std::nullopt};
  r[1].probes = {13, std::nullopt, std::nullopt};
  r[2].probes = {std::nullopt, 25, 30};
  // 30 s in one bucket per record.
  const Json series = seriesOf(r, 1000, 1030, 10);
  EXPECT_EQ(series["probes"], Json::parse(R"([
      {"series": "probe_cloudflare", "host": "1.1.1.1", "label": "Cloudflare"},
      {"series": "probe_google", "host": "8.8.8.8", "label": "Google DNS"},
      {"series": "probe_quad9", "host": "9.9.9.9", "label": "Quad9"}])"));
  EXPECT_EQ(series["series"]["probe_cloudflare"]["mean"], Json::parse("[11,13,null]"));
  EXPECT_EQ(series["series"]["probe_google"]["mean"], Json::parse("[21,null,25]"));
  EXPECT_EQ(series["series"]["probe_quad9"]["mean"], Json::parse("[null,null,30]"));
  // Each served probe names a series that is there.
  for (const Json& probe : series["probes"]) {
    EXPECT_TRUE(series["series"].contains(probe["series"].get<std::string>())) << probe;
  }
}

TEST(HistorySeries, BucketsOfASpanOrLongerBeginOnSpans) {
  // 3000 s in steps of 600 s: nominally from 1000, 1600, 2200...; each but the first moved back to
  // a multiple of 300.
  const double times[] = {1000, 1499, 1500, 2099, 2100, 2699, 2700, 3299, 3300, 3999};
  std::vector<HistoryRecord> r;
  for (double ts : times) {
    HistoryRecord record;
    record.ts = ts;
    record.latency = ts;
    r.push_back(record);
  }
  const Json series = seriesOf(r, 1000, 4000, 600);
  EXPECT_EQ(series["step"], 600);
  EXPECT_EQ(series["t"], Json::parse("[1000, 1500, 2100, 2700, 3300]"));
  EXPECT_EQ(series["series"]["latency"]["min"], Json::parse("[1000, 1500, 2100, 2700, 3300]"));
  EXPECT_EQ(series["series"]["latency"]["max"], Json::parse("[1499, 2099, 2699, 3299, 3999]"));
  // Shorter steps keep their own edges.
  const Json fine = seriesOf(r, 1000, 1600, 200);
  EXPECT_EQ(fine["t"], Json::parse("[1000, 1200, 1400]"));
  EXPECT_EQ(fine["series"]["latency"]["max"], Json::parse("[1000, null, 1500]"));
}

TEST(HistorySeries, TheLineWindowsSpreadAndJitter) {
  std::vector<HistoryRecord> r = records("....", 10);
  // The first record is from before the echo window; the third had one answer (no jitter).
  const std::optional<double> none;
  const struct {
    std::optional<double> min, p95, jitter;
  } figures[] = {{none, none, none}, {8, 30, 4}, {10, 22, none}, {12, 50, 6}};
  for (size_t i = 0; i < r.size(); ++i) {
    r[i].latencyMin = figures[i].min;
    r[i].latencyP95 = figures[i].p95;
    r[i].jitter = figures[i].jitter;
  }
  // 40 s in buckets of 20 s.
  const Json series = seriesOf(r, 1000, 1040, 20);
  EXPECT_EQ(series["series"]["latency_min"], Json::parse(R"({"min": [8, 10], "mean": [8, 11],
      "max": [8, 12]})"));
  EXPECT_EQ(series["series"]["latency_p95"], Json::parse(R"({"min": [30, 22], "mean": [30, 36],
      "max": [30, 50]})"));
  EXPECT_EQ(series["series"]["jitter"], Json::parse(R"({"min": [4, 6], "mean": [4, 6],
      "max": [4, 6]})"));
  const Json before = seriesOf(records(".."), 1000, 1020, 10);
  EXPECT_EQ(before["series"]["jitter"]["mean"], Json::parse("[null, null]"));
}

// Whether `got` is `expected` but for means that may differ by the last rounding step: a sum taken
// by spans rounds differently from one taken record by record, so a mean that lies on a half
// hundredth may round either way.
void expectSameSeries(const Json& got, const Json& expected, const std::string& where) {
  Json gotRest = got;
  Json expectedRest = expected;
  for (auto& [name, series] : expected["series"].items()) {
    const Json& means = got["series"][name]["mean"];
    ASSERT_EQ(means.size(), series["mean"].size()) << where << name;
    for (size_t i = 0; i < means.size(); ++i) {
      ASSERT_EQ(means[i].is_null(), series["mean"][i].is_null()) << where << name << i;
      if (!means[i].is_null()) {
        EXPECT_NEAR(means[i].get<double>(), series["mean"][i].get<double>(), 0.0100001)
            << where << name << i;
      }
    }
    gotRest["series"][name].erase("mean");
    expectedRest["series"][name].erase("mean");
  }
  EXPECT_EQ(gotRest.dump(), expectedRest.dump()) << where;
}

// The database's buckets are those of the builder's own rule: buckets of whole spans and of
// spans split by an edge, empty buckets, the last bucket taking the remainder, absent values,
// records just outside the range, a second record of the same time.
TEST(HistorySeries, TheDatabaseSumsTheSameBucketsAsTheBuilder) {
  quillon::testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  std::mt19937 random(7);
  std::uniform_real_distribution<double> ms(1, 200);
  std::vector<HistoryRecord> stored;
  for (double ts = 990; ts < 40100;
       ts += (ts > 2000 && ts < 2500) ? 97 : (ts < 4100 ? 3.7 : 17.3)) {
    HistoryRecord r;
    r.ts = ts;
    r.online = static_cast<int>(ts) % 7 != 0;
    r.latency = r.online ? std::optional(std::round(ms(random) * 100) / 100) : std::nullopt;
    r.loss = r.online ? 0 : 100;
    r.probes = {r.latency, std::nullopt, ms(random)};
    // The echo window's figures from 3000 s on, as after an upgrade; jitter needs two answers.
    if (r.online && ts >= 3000) {
      r.latencyMin = std::round(ms(random) * 100) / 100;
      r.latencyP95 = *r.latencyMin + ms(random);
      if (static_cast<int>(ts) % 4) r.jitter = ms(random) / 10;
    }
    r.dnsMs = static_cast<int>(ts) % 3 ? std::optional(ms(random)) : std::nullopt;
    r.signal = static_cast<int>(ts) % 5 ? std::optional(60.0) : std::nullopt;
    r.bwUp = std::round(ms(random) * 1000);
    r.bwDown = 91234;
    ASSERT_TRUE(appendHistory(dir, r).ok());
    stored.push_back(r);
  }
  HistoryRecord again = stored.back();
  again.latency = 1e6;
  ASSERT_TRUE(appendHistory(dir, again).ok());
  const struct {
    double from, to, minStep;
  } ranges[] = {{1000, 4000, 20},   {1000, 4000, 7},    {999.5, 1000.5, 0}, {3000, 3001.3, 0.5},
                {50000, 60000, 20}, {900, 40000, 60},   {960, 36960, 600},  {1000, 40200, 120},
                {0, 86400, 144},    {1200, 40200, 1200}};
  for (const auto& range : ranges) {
    HistorySeriesBuilder fromDatabase(range.from, range.to, range.minStep);
    ASSERT_TRUE(fromDatabase.addStored(dir).ok());
    expectSameSeries(fromDatabase.json(), seriesOf(stored, range.from, range.to, range.minStep),
                     std::to_string(range.from) + " " + std::to_string(range.to) + " " +
                         std::to_string(range.minStep) + " ");
  }
  HistorySeriesBuilder none(1000, 4000, 20);
  EXPECT_EQ(none.addStored(tmp.path + "/missing").message(),
            "history " + tmp.path + "/missing/history.db: none yet");
}

}  // namespace
}  // namespace quillon
