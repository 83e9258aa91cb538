/*
 * Drives the network-history page and its JSON routes over real HTTP, against a Control Center on
 * a loopback port the system picks. The tests write records, line events and speed results
 * straight into the history store, then compare the replies with counts and times worked out from
 * what was written. Times are set relative to one reading of the clock, so tolerances cover what
 * passes before the server reads its own. One test swaps the monotonic clock in settings() for a
 * hand-moved one, and the fixture puts the real one back.
 */
#include "gui_other/history_routes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "embedded/control_center.css.h"
#include "gui_other/control_server.h"
#include "history/events.h"
#include "history/speed_results.h"
#include "history/store.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "process/config.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/test_data_dir.h"
#include "support/files.h"

namespace quillon {
namespace {

// The latency follows from the timestamp and lies between 10 and 16 ms: ts 1003.9 gives 10 + 1003
// mod 7 = 12. An offline record leaves it unset, so a bucket of such records has none to average.
// The traffic is the same on offline records, so a null there can only mean a bucket without
// records.
HistoryRecord record(double ts, bool online, bool uploaded = true) {
  HistoryRecord r;
  r.ts = ts;
  r.online = online;
  r.uploaded = uploaded;
  r.loss = online ? 0 : 100;
  // Whole milliseconds, below 17 also after the reply rounds to hundredths (16.996 would not be).
  if (online) r.latency = 10 + std::fmod(std::floor(ts), 7);
  r.bwDown = 1000;
  return r;
}

// The Control Center on a free port, over a fresh data directory.
class HistoryRoutesTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port. The number is read before the listener moves into the
  // server, and a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    control_ = startControlServer(std::move(*listener));
  }
  // The server goes first, while the log and the clock are still in place. The clock is restored
  // after each test because settings() outlives the fixture: a lambda left there would hold a
  // pointer to a destroyed test.
  void TearDown() override {
    control_.reset();
    closeLog();
    settings().monotonicSeconds = bootSeconds;
  }

  // Connects to the port the test bound, but by default sends a Host naming port 8766, which the
  // host check accepts. A failed call is recorded with EXPECT, as ASSERT cannot be used in a
  // function that returns a value, and yields an empty reply.
  HttpReply call(const std::string& path, const std::string& method = "GET",
                 const std::string& host = "127.0.0.1:8766") {
    HttpCall c;
    c.method = method;
    c.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    c.headers = {{"Host", host}};
    c.timeout = std::chrono::seconds(20);
    auto reply = httpCall(c);
    EXPECT_TRUE(reply.ok()) << reply.message();
    return reply.ok() ? *reply : HttpReply{};
  }

  Json json(const std::string& path) {
    const HttpReply reply = call(path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "application/json; charset=utf-8");
    auto parsed = parseJSON(reply.body);
    EXPECT_TRUE(parsed.ok()) << reply.body;
    return parsed.ok() ? *parsed : Json::object();
  }

  testing::TestDataDir data_;
  int port_ = 0;
  std::unique_ptr<ControlServer> control_;
  // What the substituted clock returns, in seconds. It moves when a test adds to it, so a slow run
  // cannot age a shared reply.
  double monotonic_ = 1000;
};

// Each case has one thing wrong and the rest right, so a refusal can be traced to it. The range is
// matched as written: 1H and an empty value are refused, with no case folding and no default.
TEST_F(HistoryRoutesTest, RefusesOtherMethodsRangesAndHosts) {
  const struct {
    std::string path;
    std::string method;
    std::string host;
    int status;
    std::string body;
  } cases[] = {
      {"/api/history", "GET", "127.0.0.1:8766", 400, "range must be one of 1h, 24h, 7d, 30d\n"},
      {"/api/history?range=2h", "GET", "127.0.0.1:8766", 400,
       "range must be one of 1h, 24h, 7d, 30d\n"},
      {"/api/outages?range=", "GET", "127.0.0.1:8766", 400,
       "range must be one of 1h, 24h, 7d, 30d\n"},
      {"/api/outages?range=1H", "GET", "127.0.0.1:8766", 400,
       "range must be one of 1h, 24h, 7d, 30d\n"},
      {"/api/history?range=1h", "POST", "127.0.0.1:8766", 405, "method\n"},
      {"/api/outages?range=1h", "DELETE", "127.0.0.1:8766", 405, "method\n"},
      {"/api/history?range=1h", "GET", "evil.example:8766", 403, "host denied\n"},
      {"/api/outages?range=1h", "GET", "127.0.0.2:8766", 403, "host denied\n"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = call(c.path, c.method, c.host);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.host;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path << " " << c.host;
  }
}

// The points are the range cut into equal buckets: 3600 / 180 = 20 s for the hour, 86400 / 600 =
// 144 s for the day, then 1008 s and 4320 s for the long ranges. Time without records has to come
// back as nulls rather than zeros, and must not be taken for an outage.
TEST_F(HistoryRoutesTest, EveryRangeOfAnEmptyHistoryIsGapsOnly) {
  const struct {
    std::string range;
    double seconds;
    size_t points;
  } cases[] = {{"1h", 3600, 180}, {"24h", 86400, 600}, {"7d", 604800, 600}, {"30d", 2592000, 600}};
  for (const auto& c : cases) {
    const Json history = json("/api/history?range=" + c.range);
    EXPECT_EQ(history["range"], c.range);
    EXPECT_NEAR(history["to"].get<double>() - history["from"].get<double>(), c.seconds, 1e-3);
    EXPECT_EQ(history["records"], 0);
    EXPECT_EQ(history["t"].size(), c.points) << c.range;
    for (const auto& [name, series] : history["series"].items()) {
      for (const char* part : {"min", "mean", "max"}) {
        ASSERT_EQ(series[part].size(), c.points) << name;
        for (const Json& v : series[part]) ASSERT_TRUE(v.is_null()) << name;
      }
    }
    EXPECT_EQ(history["speed_tests"], Json::array());
    const Json outages = json("/api/outages?range=" + c.range);
    EXPECT_EQ(outages["outages"], Json::array());
    EXPECT_EQ(outages["cloud_unreachable"], Json::array());
  }
}

TEST_F(HistoryRoutesTest, ShowsRecordsOutagesAndSpeedTestsOfTheRange) {
  const double now = unixNow();
  // Two hours of records every 10 s; offline from -90 to -60 minutes and again for the last two
  // minutes; the cloud unreachable from -30 to -20 minutes while online.
  for (double ago = 7195; ago >= 5; ago -= 10) {
    // With ago running 7195, 7185 and so on to 5, the first offline stretch covers 5395 to 3605,
    // 180 records, and the last one 115 to 5, 12 records.
    const bool offline = (ago <= 5400 && ago > 3600) || ago <= 120;
    // From 1795 to 1205: 60 records that are online but not uploaded. Offline records are not
    // uploaded either, yet one cloud-unreachable period is expected below, so being offline must
    // not count as one.
    const bool unreachable = ago <= 1800 && ago > 1200;
    ASSERT_TRUE(appendHistory(record(now - ago, !offline, !offline && !unreachable)).ok());
  }
  ASSERT_TRUE(appendSpeedResult(historyDir(), {{"ts", now - 600}, {"down_mbps", 92.5}}).ok());

  const Json hour = json("/api/history?range=1h");
  // The records from 3595 to 5 seconds ago fall in the hour: 360, or two to each 20-second bucket.
  EXPECT_EQ(hour["records"], 360);
  EXPECT_EQ(hour["step"], 20);
  ASSERT_EQ(hour["speed_tests"].size(), 1u);
  EXPECT_EQ(hour["speed_tests"][0]["down_mbps"], 92.5);
  // The page draws one line per probe the reply names.
  ASSERT_EQ(hour["probes"].size(), 3u);
  for (const Json& probe : hour["probes"]) {
    EXPECT_EQ(hour["series"][probe["series"].get<std::string>()]["mean"].size(), 180u) << probe;
  }
  const Json& latency = hour["series"]["latency"];
  const Json& loss = hour["series"]["loss"];
  ASSERT_EQ(latency["mean"].size(), 180u);
  // The last buckets are offline: no latency, full loss.
  EXPECT_TRUE(latency["mean"][179].is_null());
  EXPECT_EQ(loss["max"][179], 100);
  // The first 150 buckets reach from 3600 to 600 seconds ago, well clear of the outage that starts
  // 115 seconds ago, even when the server's clock has moved on a little.
  for (size_t i = 0; i < 150; ++i) {
    ASSERT_FALSE(latency["mean"][i].is_null()) << i;
    EXPECT_LE(latency["min"][i].get<double>(), latency["mean"][i].get<double>());
    EXPECT_LE(latency["mean"][i].get<double>(), latency["max"][i].get<double>());
    EXPECT_GE(latency["min"][i].get<double>(), 10);
    EXPECT_LT(latency["max"][i].get<double>(), 17);
  }

  const Json hourOutages = json("/api/outages?range=1h");
  // The earlier outage is not expected here: its last offline record is 3605 seconds old, outside
  // the hour, and the record at 3595 is online again.
  ASSERT_EQ(hourOutages["outages"].size(), 1u);
  const Json& ongoing = hourOutages["outages"][0];
  EXPECT_EQ(ongoing["ongoing"], true);
  EXPECT_TRUE(ongoing["end"].is_null());
  EXPECT_EQ(ongoing["records"], 12);
  EXPECT_NEAR(ongoing["duration"].get<double>(), 115, 3);
  ASSERT_EQ(hourOutages["cloud_unreachable"].size(), 1u);
  EXPECT_EQ(hourOutages["cloud_unreachable"][0]["records"], 60);
  // A period lasts until the first record that breaks it: from 1795 to 1195 seconds ago is 600
  // seconds, though its own 60 records span 590.
  EXPECT_NEAR(hourOutages["cloud_unreachable"][0]["duration"].get<double>(), 600, 1e-3);

  const Json day = json("/api/outages?range=24h");
  ASSERT_EQ(day["outages"].size(), 2u);
  const Json& past = day["outages"][0];
  EXPECT_EQ(past["ongoing"], false);
  EXPECT_EQ(past["records"], 180);
  EXPECT_NEAR(past["start"].get<double>(), now - 5395, 1e-3);
  EXPECT_NEAR(past["end"].get<double>(), now - 3595, 1e-3);
  EXPECT_NEAR(past["duration"].get<double>(), 1800, 1e-3);
}

TEST_F(HistoryRoutesTest, OutagesMeasuredToTheSecondCarryTheirCauseBesideOlderOnes) {
  // Whole seconds, so that times such as now - 2400 and durations such as 45.0 can be compared for
  // equality below.
  const double now = std::floor(unixNow());
  // Records every 10 s for two hours, offline from -100 to -90 minutes, before the line watch.
  for (double ago = 7195; ago >= 5; ago -= 10) {
    ASSERT_TRUE(appendHistory(record(now - ago, !(ago <= 6000 && ago > 5400), true)).ok());
  }
  // The records are online from before the first event onwards, so the two later outages can come
  // from these events alone.
  const LineEvent events[] = {
      {LineEventKind::kAsleep, now - 4000, now - 3700, "", {}},
      {LineEventKind::kBlip, now - 3000, now - 2998, "", {}},
      {LineEventKind::kOutage, now - 2400, now - 2355, std::string(kCauseGatewayUnreachable), {}},
      {LineEventKind::kDegraded, now - 1800, now - 1680, "", 7.5},
      {LineEventKind::kDnsFailing, now - 1200, now - 1100, "", {}},
      {LineEventKind::kOutage, now - 60, std::nullopt, std::string(kCauseInternetUnreachable), {}},
  };
  for (const LineEvent& e : events) ASSERT_TRUE(recordLineEvent(e).ok());

  const Json day = json("/api/outages?range=24h");
  const Json& outages = day["outages"];
  ASSERT_EQ(outages.size(), 3u) << outages;
  // The record-found outage first, without a cause; then the watch's, oldest first.
  EXPECT_FALSE(outages[0].contains("cause"));
  EXPECT_EQ(outages[0]["records"], 60);
  // Compared as a whole object, so an extra field, such as the "records" an outage found from
  // records carries, would fail here.
  EXPECT_EQ(outages[1], Json({{"start", now - 2400},
                              {"end", now - 2355},
                              {"ongoing", false},
                              {"duration", 45.0},
                              {"cause", "gateway unreachable"}}));
  EXPECT_EQ(outages[2]["cause"], "internet unreachable");
  EXPECT_EQ(outages[2]["ongoing"], true);
  EXPECT_TRUE(outages[2]["end"].is_null());
  EXPECT_NEAR(outages[2]["duration"].get<double>(), 60, 2);
  EXPECT_EQ(day["blips"].size(), 1u);
  EXPECT_EQ(day["blips"][0]["duration"], 2.0);
  ASSERT_EQ(day["degraded"].size(), 1u);
  EXPECT_EQ(day["degraded"][0]["loss"], 7.5);
  EXPECT_EQ(day["dns_failing"].size(), 1u);
  ASSERT_EQ(day["asleep"].size(), 1u);
  EXPECT_EQ(day["asleep"][0]["duration"], 300.0);

  // An hour's range holds only what overlaps it.
  const Json hour = json("/api/outages?range=1h");
  // The outages began 2400 and 60 seconds ago and the blip 3000, inside the hour's 3600. The sleep
  // ended 3700 seconds ago, outside it.
  EXPECT_EQ(hour["outages"].size(), 2u);
  EXPECT_EQ(hour["blips"].size(), 1u);
  EXPECT_TRUE(hour["asleep"].empty());
}

TEST_F(HistoryRoutesTest, ThirtyDaysOfTenSecondRecordsComeDownToSixHundredPoints) {
  // Ten minutes short of 30 days, so a slow (sanitizer) build still finds the first record in the
  // range when it asks.
  const double first = unixNow() - 30 * 86400 + 600;
  // 30 days hold 259,200 ten-second steps; less the 60 of the ten minutes left out, that is
  // 259,140.
  constexpr int kRecords = 30 * 8640 - 60;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(appendHistory(record(first + 10.0 * i, i % 1000 >= 30)).ok());
  }
  const Json history = json("/api/history?range=30d");
  EXPECT_EQ(history["records"].get<int>(), kRecords);
  EXPECT_EQ(history["t"].size(), 600u);
  for (const auto& [name, series] : history["series"].items()) {
    for (const char* part : {"min", "mean", "max"}) EXPECT_EQ(series[part].size(), 600u) << name;
  }
  // Every bucket holds records: the traffic series has no gap.
  for (const Json& v : history["series"]["bw_down"]["mean"]) ASSERT_EQ(v, 1000);
  const Json outages = json("/api/outages?range=30d");
  // Outages start at i = 0, 1000 and so on to 259000, which makes 260; one fewer is accepted.
  EXPECT_GE(outages["outages"].size(), 259u);
}

// Four requests at once for each long range, on a monotonic clock of the test's: one scan each.
// Every scan names the time it ran in its reply, so replies of separate scans differ.
TEST_F(HistoryRoutesTest, ParallelLongQueriesShareOneScan) {
  settings().monotonicSeconds = [this] { return monotonic_; };
  const double now = unixNow();
  // From 172,800 down to 600 seconds ago in steps of 600: 288 records.
  for (double ago = 2 * 86400; ago > 0; ago -= 600) {
    ASSERT_TRUE(appendHistory(record(now - ago, std::fmod(ago, 7200) > 600)).ok());
  }
  const auto burst = [&](const std::string& path) {
    std::vector<std::string> bodies(4);
    std::vector<std::jthread> clients;
    for (std::string& body : bodies) {
      clients.emplace_back([&] { body = call(path).body; });
    }
    // Destroying a jthread joins it, so the four bodies are complete before they are read.
    clients.clear();
    for (const std::string& body : bodies) EXPECT_THAT(body, ::testing::StartsWith("{\"")) << path;
    return bodies;
  };
  // Takes a copy because sorting reorders it. std::unique drops equal neighbours only, so the sort
  // is needed: A B A B becomes A A B B and counts 2.
  const auto distinct = [](std::vector<std::string> bodies) {
    std::sort(bodies.begin(), bodies.end());
    return static_cast<size_t>(std::unique(bodies.begin(), bodies.end()) - bodies.begin());
  };
  const std::vector<std::string> first = burst("/api/history?range=30d");
  EXPECT_EQ(distinct(first), 1u);
  // Within the shared seconds, a record added since is not seen yet: the same reply, to the byte.
  ASSERT_TRUE(appendHistory(record(unixNow(), true)).ok());
  EXPECT_EQ(burst("/api/history?range=30d"), first);
  const struct {
    std::string path;
    bool shared;
  } steps[] = {
      {"/api/outages?range=30d", true},
      {"/api/history?range=7d", true},
      {"/api/history?range=24h", false},  // short ranges are not shared: each request scans
  };
  for (const auto& step : steps) {
    const size_t replies = distinct(burst(step.path));
    if (step.shared) {
      EXPECT_EQ(replies, 1u) << step.path;
    } else {
      EXPECT_GT(replies, 1u) << step.path;
    }
  }
  // Once the reply is older than the shared seconds, the next request scans again.
  monotonic_ += kSharedScanSeconds;
  // The shared reply's age is now exactly kSharedScanSeconds, which already counts as too old. The
  // new scan finds the 288 records and the one added after the first burst.
  EXPECT_EQ(json("/api/history?range=30d")["records"], 289);
}

TEST_F(HistoryRoutesTest, ServesThePage) {
  const HttpReply reply = call("/history");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
  EXPECT_EQ(headerValue(reply.headers, "X-Frame-Options"), "DENY");
  EXPECT_EQ(headerValue(reply.headers, "Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_THAT(reply.body, ::testing::HasSubstr("<title>Network history · Quillon V30E</title>"));
  EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("{{EDITION}}")));
  // Nothing is loaded from outside the machine.
  EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr(" src=")));
  // The Control Center's stylesheet, one button per range, and the days the store keeps.
  EXPECT_THAT(reply.body,
              ::testing::HasSubstr("<style>\n" + std::string(embedded::control_center_css) +
                                   ".panel{max-width:1000px}\n"));
  EXPECT_THAT(reply.body,
              ::testing::HasSubstr(
                  "<div class=\"row\" id=\"ranges\">\n"
                  "<button type=\"button\" class=\"btn\" data-range=\"1h\">1 HOUR</button>\n"
                  "<button type=\"button\" class=\"btn\" data-range=\"24h\">24 HOURS</button>\n"
                  "<button type=\"button\" class=\"btn\" data-range=\"7d\">7 DAYS</button>\n"
                  "<button type=\"button\" class=\"btn\" data-range=\"30d\">30 DAYS</button>\n"
                  "<a class=\"btn\" href=\"/\">CONTROL CENTER</a>"));
  EXPECT_THAT(
      reply.body,
      ::testing::HasSubstr("<footer>Quillon V30E · history of the last 30 days, stored locally"));
  // Broader than the check for EDITION above: whatever placeholder is left unfilled in the page
  // fails here.
  EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("{{")));
}

}  // namespace
}  // namespace quillon
