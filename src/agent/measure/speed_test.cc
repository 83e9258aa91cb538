#include "measure/speed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/token.h"
#include "measure/test_fakes.h"
#include "platform/url.h"
#include "process/config.h"
#include "process/settings.h"

namespace quillon {
namespace {

using measure_testing::FakeHttp;
using measure_testing::FakeRequest;
using measure_testing::FakeTools;
using measure_testing::rawReply;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ParseIntervalTest, ReadsCountAndUnit) {
  const struct {
    std::string_view text;
    minutes want;
  } cases[] = {
      {"30m", minutes(30)},
      {"2h", hours(2)},
      {"  2h \t\n", hours(2)},
      {"2H", minutes(2)},
      {"90", minutes(9)},
      {"0m", minutes(30)},
      {"-5m", minutes(30)},
      {"h", minutes(30)},
      {"", minutes(30)},
      {"   ", minutes(30)},
      {"1.5h", hours(30)},
      {"+7m", minutes(7)},
      {"15s", minutes(15)},
      {"xh", hours(30)},
      {"1 h", hours(30)},
      {"99999999999999999999h", hours(30)},  // not a 64-bit integer
      {"9223372036854775807h", minutes::max()},
      {"9223372036854775807m", minutes(9223372036854775807)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInterval(c.text), c.want) << "'" << c.text << "'";
}

// The speed-test service: the download sends the asked-for number of bytes, the upload answers
// with a short body.
std::string speedService(const FakeRequest& request) {
  if (request.path == "/__down") {
    const uint64_t bytes = std::strtoull(
        queryValue(request.target.substr(request.target.find('?') + 1), "bytes").c_str(), nullptr,
        10);
    return rawReply(200, std::string(bytes, 'x'), "application/octet-stream");
  }
  if (request.path == "/__up") return rawReply(200, R"({"ok":true})");
  return rawReply(404, "");
}

int64_t unixNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SpeedTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTools::get().clearPings();
    FakeTools::get().setPingMs("1.1.1.1", "10");
    settings().speedTestBase = server.baseURL();
  }
  void TearDown() override { FakeTools::get().clearPings(); }

  FakeHttp server{speedService};
};

TEST_F(SpeedTestTest, MeasuresDownloadThenUpload) {
  const int64_t before = unixNow();
  const Json result = speedTest("manual");
  EXPECT_EQ(result.size(), 6u);
  EXPECT_GE(result["ts"].get<int64_t>(), before);
  EXPECT_LE(result["ts"].get<int64_t>(), unixNow());
  ASSERT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_GT(result["down_mbps"].get<double>(), 0);
  ASSERT_TRUE(result["up_mbps"].is_number_float());
  EXPECT_GT(result["up_mbps"].get<double>(), 0);
  EXPECT_EQ(result["ping_ms"], 10.0);
  EXPECT_EQ(result["mode"], "manual");
  EXPECT_EQ(result["error"], "");

  const std::shared_ptr<const Json> published = lastSpeedResult();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(*published, result);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(measure_testing::hasShape(requests[0].target,
                                        "/__down?bytes=5000000&cachebust=9999999999999999999"))
      << requests[0].target;
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/__up");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[1].headers.at("content-length"), "2000000");
  EXPECT_EQ(requests[1].body.size(), 2000000u);
  // Random, not a filler: a run of zeros would compress on the way and flatter the figure.
  EXPECT_NE(requests[1].body.find_first_not_of('\0'), std::string::npos);
  EXPECT_NE(requests[1].body.substr(0, 64), std::string(64, requests[1].body[0]));
}

TEST_F(SpeedTestTest, DownloadIsCountedUpToItsLimit) {
  // A service that sends more than asked is cut off without failing the test.
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/__down") return rawReply(200, std::string(6'000'000, 'x'), "text/plain");
    return speedService(request);
  });
  const Json result = speedTest("manual");
  EXPECT_EQ(result["error"], "");
  EXPECT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_TRUE(result["up_mbps"].is_number_float());
}

TEST_F(SpeedTestTest, RefusedDownloadStopsTheTest) {
  {
    FakeHttp gone;
    settings().speedTestBase = gone.baseURL();
  }
  const Json result = speedTest("auto");
  EXPECT_TRUE(result["down_mbps"].is_null());
  EXPECT_TRUE(result["up_mbps"].is_null());
  EXPECT_NE(result["error"], "");
  EXPECT_EQ(result["ping_ms"], 10.0);
  EXPECT_EQ(result["mode"], "auto");
  EXPECT_EQ(*lastSpeedResult(), result);
}

TEST_F(SpeedTestTest, CutOffDownloadAttemptsNoUpload) {
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/__down") {
      return "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n" + std::string(1000, 'x');
    }
    return speedService(request);
  });
  const Json result = speedTest("manual");
  EXPECT_TRUE(result["down_mbps"].is_null());
  EXPECT_TRUE(result["up_mbps"].is_null());
  EXPECT_NE(result["error"], "");
  EXPECT_TRUE(server.requestsTo("/__up").empty());
}

TEST_F(SpeedTestTest, ErrorStatusStillCountsItsBody) {
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/__down") return rawReply(500, "oops", "text/plain");
    return speedService(request);
  });
  const Json result = speedTest("manual");
  ASSERT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_GT(result["down_mbps"].get<double>(), 0);
  EXPECT_LT(result["down_mbps"].get<double>(), 10);  // 32 bits in no less than a few microseconds
  EXPECT_TRUE(result["up_mbps"].is_number_float());
  EXPECT_EQ(result["error"], "");
}

TEST_F(SpeedTestTest, FailedUploadKeepsTheDownloadFigure) {
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/__up") return std::string();  // hang up without a reply
    return speedService(request);
  });
  const Json result = speedTest("manual");
  EXPECT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_TRUE(result["up_mbps"].is_null());
  EXPECT_NE(result["error"], "");
  EXPECT_EQ(server.requestsTo("/__up").size(), 1u);
}

TEST_F(SpeedTestTest, FailedPingOnlyNullsPing) {
  FakeTools::get().clearPings();
  const Json result = speedTest("manual");
  EXPECT_TRUE(result["ping_ms"].is_null());
  EXPECT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_TRUE(result["up_mbps"].is_number_float());
  EXPECT_EQ(result["error"], "");
}

// A fake cloud that also serves the speed-test paths.
class AutoSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTools::get().clearPings();
    config().CloudURL = server.baseURL() + "/quillon/api";
    storeToken(std::string(32, 'a'));
    settings().speedTestBase = server.baseURL();
    serveConfig(R"({"speed_auto":false})");
  }
  void TearDown() override { storeToken(""); }

  // agent/config answers with `reply` (status 200 unless given). The schedule is under test
  // here, not the transfer, so the download is kept short.
  void serveConfig(std::string reply, int status = 200) {
    server.setHandler([reply, status](const FakeRequest& request) {
      if (request.path == "/quillon/api/agent/config") return rawReply(status, reply);
      if (request.path == "/quillon/api/agent/speed") return rawReply(200, "");
      if (request.path == "/__down") return rawReply(200, "short", "text/plain");
      return speedService(request);
    });
  }
  size_t fetches() const { return server.requestsTo("/quillon/api/agent/config").size(); }
  size_t tests() const { return server.requestsTo("/__down").size(); }
  size_t posts() const { return server.requestsTo("/quillon/api/agent/speed").size(); }

  FakeHttp server;
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

TEST_F(AutoSpeedTest, LiveModeRunsEveryFiveMinutes) {
  serveConfig(R"({"speed_live":true,"speed_auto":false,"speed_interval":"2h"})");
  SpeedSchedule schedule;
  autoSpeedIfDue(schedule, t0);
  EXPECT_EQ(tests(), 1u);
  autoSpeedIfDue(schedule, t0 + minutes(5) - seconds(1));
  EXPECT_EQ(tests(), 1u);
  autoSpeedIfDue(schedule, t0 + minutes(5));
  EXPECT_EQ(tests(), 2u);
  EXPECT_EQ(fetches(), 2u);  // the last call came a second after the previous fetch

  const auto posted = server.requestsTo("/quillon/api/agent/speed");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].method, "POST");
  EXPECT_EQ(posted[1].headers.at("authorization"), "Bearer " + std::string(32, 'a'));
  const Result<Json> body = parseJSON(posted[1].body);
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(*body, *lastSpeedResult());
  EXPECT_EQ((*body)["mode"], "auto");
  EXPECT_TRUE((*body)["ping_ms"].is_null());
}

TEST_F(AutoSpeedTest, AutomaticIntervalFromTheSettings) {
  const struct {
    const char* reply;
    minutes interval;
  } cases[] = {
      {R"({"speed_auto":true})", minutes(30)},
      {R"({"speed_auto":true,"speed_interval":5})", minutes(30)},
      {R"({"speed_auto":true,"speed_interval":null})", minutes(30)},
      {R"({"speed_auto":true,"speed_interval":"10m"})", minutes(10)},
      {R"({"speed_auto":true,"speed_interval":"1h","speed_live":"yes"})", hours(1)},
  };
  for (const auto& c : cases) {
    serveConfig(c.reply);
    server.clearRequests();
    SpeedSchedule schedule;
    autoSpeedIfDue(schedule, t0);
    EXPECT_EQ(tests(), 1u) << c.reply;
    autoSpeedIfDue(schedule, t0 + c.interval - seconds(1));
    EXPECT_EQ(tests(), 1u) << c.reply;
    autoSpeedIfDue(schedule, t0 + c.interval);
    EXPECT_EQ(tests(), 2u) << c.reply;
    EXPECT_EQ(posts(), 2u) << c.reply;
  }
}

TEST_F(AutoSpeedTest, OnlyTheBooleanTrueTurnsTestsOn) {
  for (const char* reply : {R"({"speed_auto":"true"})", R"({"speed_auto":1})",
                            R"({"Speed_Auto":true})", R"({"speed_live":"true"})", "{}"}) {
    serveConfig(reply);
    server.clearRequests();
    SpeedSchedule schedule;
    autoSpeedIfDue(schedule, t0);
    EXPECT_EQ(fetches(), 1u) << reply;
    EXPECT_EQ(tests(), 0u) << reply;
  }
}

TEST_F(AutoSpeedTest, EmptyOrNullSettingsStopTheTests) {
  for (const char* reply : {"", "null"}) {
    serveConfig(R"({"speed_auto":true,"speed_interval":"1m"})");
    server.clearRequests();
    SpeedSchedule schedule;
    autoSpeedIfDue(schedule, t0);
    EXPECT_EQ(tests(), 1u);
    serveConfig(reply);
    autoSpeedIfDue(schedule, t0 + minutes(2));
    EXPECT_EQ(fetches(), 2u) << reply;
    EXPECT_EQ(schedule.settings, Json::object()) << reply;
    EXPECT_EQ(tests(), 1u) << reply;
  }
}

TEST_F(AutoSpeedTest, BothOffFetchesAtMostOnceAMinuteAndNeverPosts) {
  serveConfig(R"({"speed_auto":false,"speed_live":false,"speed_interval":"1m"})");
  SpeedSchedule schedule;
  autoSpeedIfDue(schedule, t0);
  autoSpeedIfDue(schedule, t0 + seconds(30));
  autoSpeedIfDue(schedule, t0 + seconds(60));
  EXPECT_EQ(fetches(), 1u);
  autoSpeedIfDue(schedule, t0 + seconds(61));
  EXPECT_EQ(fetches(), 2u);
  autoSpeedIfDue(schedule, t0 + seconds(90));
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(tests(), 0u);
  EXPECT_EQ(posts(), 0u);
}

TEST_F(AutoSpeedTest, FailedFetchKeepsTheSettingsAndRetriesAtOnce) {
  serveConfig(R"({"error":"down"})", 500);
  SpeedSchedule schedule;
  autoSpeedIfDue(schedule, t0);
  autoSpeedIfDue(schedule, t0 + seconds(1));
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(schedule.settings, SpeedSchedule().settings);
  EXPECT_FALSE(schedule.lastFetch.has_value());

  // A reply that is not an object fails too and changes nothing.
  serveConfig("[1,2]");
  autoSpeedIfDue(schedule, t0 + seconds(2));
  EXPECT_EQ(schedule.settings, SpeedSchedule().settings);
  EXPECT_EQ(tests(), 0u);
}

TEST_F(AutoSpeedTest, FailedTestStillWaitsAWholeInterval) {
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/quillon/api/agent/config") {
      return rawReply(200, R"({"speed_auto":true,"speed_interval":"10m"})");
    }
    if (request.path == "/quillon/api/agent/speed") return rawReply(503, "busy");
    return std::string();  // the download fails
  });
  SpeedSchedule schedule;
  autoSpeedIfDue(schedule, t0);
  EXPECT_EQ(schedule.lastAutoTest, t0);
  EXPECT_EQ(posts(), 1u);
  autoSpeedIfDue(schedule, t0 + minutes(9));
  EXPECT_EQ(tests(), 1u);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(AutoSpeedTest, NoTokenSendsNothing) {
  storeToken(std::string(31, 'a'));
  SpeedSchedule schedule;
  autoSpeedIfDue(schedule, t0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(schedule.lastFetch.has_value());
}

}  // namespace
}  // namespace quillon
