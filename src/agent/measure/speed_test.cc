#include "measure/speed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/token.h"
#include "history/speed_results.h"
#include "history/store.h"
#include "measure/test_fakes.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/url.h"
#include "process/config.h"
#include "process/settings.h"
#include "process/test_data_dir.h"
#include "speedstand/speedstand.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/text.h"

namespace quillon {
namespace {

using FakeHttp = testing::RawHttpServer;
using FakeRequest = testing::RawRequest;
using measure_testing::FakeTools;
using testing::rawReply;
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

// The exact figure of a direction from known byte counts and times.
TEST(DirectionMbpsTest, NinetiethPercentileOfTheTransfersThatCount) {
  const struct {
    std::vector<TransferSample> samples;
    std::optional<double> mbps;
  } cases[] = {
      {{}, std::nullopt},
      {{{12'500'000, 1.0}}, 100.0},            // 100 Mbit in a second
      {{{1'000'000, 0.08}}, 100.0},            // 8 Mbit in 80 ms: bits, not bytes
      {{{250'000'000, 1.0}}, 2000.0},
      {{{2'500'000, 0.05}}, 400.0},            // exactly long enough to count
      // 10, 20, 30, 40 and 50 Mbit/s: rank 3.6 lies 0.6 of the way from 40 to 50.
      {{{6'250'000, 1.0}, {1'250'000, 1.0}, {3'750'000, 1.0}, {2'500'000, 1.0}, {5'000'000, 1.0}},
       46.0},
      {{{1'250'000, 1.0}, {2'500'000, 1.0}}, 19.0},
      // Too short to count (100 Mbit/s in 10 ms) beside one that counts.
      {{{125'000, 0.01}, {1'250'000, 1.0}}, 10.0},
      // None counts: the longest one's rate.
      {{{12'500, 0.001}, {50'000, 0.02}, {100'000, 0.01}}, 20.0},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = directionMbps(c.samples);
    ASSERT_EQ(got.has_value(), c.mbps.has_value()) << c.samples.size();
    if (got) {
      EXPECT_NEAR(*got, *c.mbps, 1e-9) << c.samples.size();
    }
  }
}

TEST(LatencyGradeTest, BandsByIncrease) {
  const struct {
    double increaseMs;
    const char* grade;
  } cases[] = {
      {-3, "A+"},     {0, "A+"},     {4.999, "A+"}, {5, "A"},       {29.999, "A"},
      {30, "B"},      {59.999, "B"}, {60, "C"},     {199.999, "C"}, {200, "D"},
      {399.999, "D"}, {400, "F"},    {1e9, "F"},
  };
  for (const auto& c : cases) EXPECT_EQ(latencyGrade(c.increaseMs), c.grade) << c.increaseMs;
}

TEST(MedianTest, MiddleValue) {
  const struct {
    std::vector<double> values;
    std::optional<double> median;
  } cases[] = {
      {{}, std::nullopt}, {{7}, 7.0}, {{9, 1, 5}, 5.0}, {{4, 1, 3, 2}, 2.5}, {{2, 2, 100, 2}, 2.0},
  };
  for (const auto& c : cases) EXPECT_EQ(medianOf(c.values), c.median) << c.values.size();
}

// A plain-HTTP service: the download sends the asked-for number of bytes, the upload answers
// with a short body. Every reply closes its connection.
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

// Small enough for the raw fake server, which builds each reply whole.
const SpeedLimits kSmallLimits{std::chrono::seconds(25), 2'000'000, 2'000'000};

class SpeedTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTools::get().clearPings();
    FakeTools::get().setPingMs("1.1.1.1", "10");
    settings().speedTestBase = server.baseURL();
  }
  void TearDown() override { FakeTools::get().clearPings(); }

  // Each test keeps its result in the history of a data directory of its own.
  const testing::TestDataDir data_;
  FakeHttp server{speedService};
};

TEST_F(SpeedTestTest, EachResultIsKeptInTheHistory) {
  const Json first = speedTestWithin("manual", kSmallLimits);
  std::vector<Json> kept = readSpeedResults(historyDir());
  ASSERT_EQ(kept.size(), 1u);
  // The published record's keys, then the latency figures, which stay on this machine.
  for (const auto& [key, value] : first.items()) EXPECT_EQ(kept[0][key], value) << key;
  for (const char* key : {"idle_ms", "loaded_down_ms", "loaded_up_ms", "latency_increase_ms",
                          "grade", "bytes_down", "bytes_up"}) {
    EXPECT_TRUE(kept[0].contains(key)) << key;
  }
  EXPECT_EQ(kept[0].size(), 13u);
  EXPECT_TRUE(kept[0]["idle_ms"].is_number_float());
  ASSERT_NE(lastLocalSpeedResult(), nullptr);
  EXPECT_EQ(*lastLocalSpeedResult(), kept[0]);
}

TEST_F(SpeedTestTest, SendsTheServicesRequests) {
  const int64_t before = unixSecondsNow();
  const Json result = speedTestWithin("manual", kSmallLimits);
  EXPECT_EQ(result.size(), 6u);
  EXPECT_GE(result["ts"].get<int64_t>(), before);
  EXPECT_LE(result["ts"].get<int64_t>(), unixSecondsNow());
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

  // First the idle latency samples, downloads of no bytes; then the downloads, growing from
  // 100 kB, each with a fresh cachebust; then the uploads. Latency samples go on meanwhile.
  const auto all = server.requests();
  const auto isSample = [](const FakeRequest& r) {
    return r.target.starts_with("/__down?bytes=0&");
  };
  ASSERT_GT(all.size(), static_cast<size_t>(kIdleLatencySamples));
  for (int i = 0; i < kIdleLatencySamples; ++i) {
    EXPECT_TRUE(testing::hasShape(all[i].target, "/__down?bytes=0&cachebust=9999999999999999999"))
        << all[i].target;
  }
  std::vector<FakeRequest> downloads;
  size_t lastDownload = 0;
  size_t firstUpload = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/__down" && !isSample(all[i])) {
      downloads.push_back(all[i]);
      lastDownload = i;
    }
    if (all[i].path == "/__up") firstUpload = std::min(firstUpload, i);
  }
  const auto uploads = server.requestsTo("/__up");
  const size_t samples = static_cast<size_t>(std::count_if(all.begin(), all.end(), isSample));
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_EQ(all.size(), downloads.size() + uploads.size() + samples);
  EXPECT_LT(lastDownload, firstUpload);
  EXPECT_TRUE(testing::hasShape(downloads[0].target,
                                "/__down?bytes=100000&cachebust=9999999999999999999"))
      << downloads[0].target;
  EXPECT_TRUE(testing::hasShape(downloads[1].target,
                                "/__down?bytes=1000000&cachebust=9999999999999999999"))
      << downloads[1].target;
  EXPECT_NE(downloads[0].target, downloads[1].target);
  uint64_t downloaded = 0;
  for (const auto& d : downloads) {
    EXPECT_EQ(d.method, "GET");
    downloaded += std::strtoull(queryValue(d.target.substr(d.target.find('?') + 1), "bytes").c_str(),
                                nullptr, 10);
  }
  EXPECT_LE(downloaded, kSmallLimits.downloadBytes);

  uint64_t uploaded = 0;
  for (const auto& u : uploads) {
    EXPECT_EQ(u.method, "POST");
    EXPECT_EQ(u.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(u.headers.at("content-length"), std::to_string(u.body.size()));
    uploaded += u.body.size();
  }
  // Two empty uploads measure the wait that is not sending; then the timed ones grow.
  ASSERT_GE(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].body.size(), 0u);
  EXPECT_EQ(uploads[1].body.size(), 0u);
  EXPECT_EQ(uploads[2].body.size(), 100'000u);
  EXPECT_EQ(uploads[3].body.size(), 1'000'000u);
  EXPECT_LE(uploaded, kSmallLimits.uploadBytes);
  // Random, not a filler: a run of zeros would compress on the way and flatter the figure.
  const std::string& body = uploads[3].body;
  EXPECT_NE(body.substr(0, 64), std::string(64, body[0]));
  EXPECT_NE(body.substr(0, 64), body.substr(100'000, 64));
}

// One test at a time, whoever starts it: a turn held elsewhere keeps another from starting, and
// a caller that must run one waits for the turn.
TEST_F(SpeedTestTest, OneTestAtATime) {
  std::shared_ptr<SpeedTurn> held = trySpeedTurn();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(trySpeedTurn(), nullptr);
  EXPECT_TRUE(speedProgress().running);
  std::thread waiting([] { static_cast<void>(speedTestWithin("auto", kSmallLimits)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.requests().empty());
  held.reset();
  waiting.join();
  EXPECT_FALSE(server.requests().empty());
  EXPECT_FALSE(speedProgress().running);
  EXPECT_EQ(speedProgress().phase, "");
  EXPECT_NE(trySpeedTurn(), nullptr);
}

TEST_F(SpeedTestTest, ABodyLongerThanAskedIsCutOffWithoutFailing) {
  // A service that sends more than asked is cut off without failing the test.
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/__down") return rawReply(200, std::string(3'000'000, 'x'), "text/plain");
    return speedService(request);
  });
  const Json result = speedTestWithin("manual", kSmallLimits);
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
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("Couldn't connect to server"))
      << result["error"];
  EXPECT_EQ(result["ping_ms"], 10.0);
  EXPECT_EQ(result["mode"], "auto");
  EXPECT_EQ(*lastSpeedResult(), result);
}

TEST_F(SpeedTestTest, FailedUploadKeepsTheDownloadFigure) {
  server.setHandler([](const FakeRequest& request) {
    if (request.path == "/__up") return std::string();  // hang up without a reply
    return speedService(request);
  });
  const Json result = speedTestWithin("manual", kSmallLimits);
  EXPECT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_TRUE(result["up_mbps"].is_null());
  EXPECT_NE(result["error"], "");
  EXPECT_EQ(server.requestsTo("/__up").size(), 1u);  // the first empty upload
}

TEST_F(SpeedTestTest, FailedPingOnlyNullsPing) {
  FakeTools::get().clearPings();
  const Json result = speedTestWithin("manual", kSmallLimits);
  EXPECT_TRUE(result["ping_ms"].is_null());
  EXPECT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_TRUE(result["up_mbps"].is_number_float());
  EXPECT_EQ(result["error"], "");
}

// The HTTPS stand-in for the service, paced, under a throw-away authority that only this
// process trusts.
class PacedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<speedstand::TestCA> made = speedstand::makeTestCA();
    ASSERT_TRUE(made.ok()) << made.message();
    ca_ = new speedstand::TestCA(*made);
    trustFile_ = new std::string(FakeTools::get().dir() + "/test-ca.pem");
    testing::writeFile(*trustFile_, ca_->caCert);
  }
  static void TearDownTestSuite() {
    setHttpTrustFile("");
    delete ca_;
    delete trustFile_;
  }
  void SetUp() override {
    setHttpTrustFile(*trustFile_);
    FakeTools::get().clearPings();
    FakeTools::get().setPingMs("1.1.1.1", "10");
  }
  void TearDown() override {
    setHttpTrustFile("");
    FakeTools::get().clearPings();
  }

  const testing::TestDataDir data_;

  void serve(const speedstand::Behaviour& behaviour) {
    Result<std::unique_ptr<speedstand::StandIn>> started = speedstand::StandIn::start(*ca_, behaviour);
    ASSERT_TRUE(started.ok()) << started.message();
    standIn = std::move(*started);
    settings().speedTestBase = standIn->baseURL();
  }

  static speedstand::TestCA* ca_;
  static std::string* trustFile_;
  std::unique_ptr<speedstand::StandIn> standIn;
};

speedstand::TestCA* PacedServiceTest::ca_ = nullptr;
std::string* PacedServiceTest::trustFile_ = nullptr;

// Set-up and the wait for the first byte are not part of the figure: a method that timed them
// would read 400 Mbit/s 20 ms away as far less. The tolerance is wide on purpose; the tight
// figures are bench/speed_truth's.
TEST_F(PacedServiceTest, FiguresFollowThePace) {
  for (const double mbps : {50.0, 400.0}) {
    SCOPED_TRACE(mbps);
    speedstand::Behaviour behaviour;
    behaviour.mbps = mbps;
    behaviour.firstByteDelay = std::chrono::milliseconds(20);
    serve(behaviour);
    const Json result =
        speedTestWithin("manual", SpeedLimits{std::chrono::seconds(25), 40'000'000, 40'000'000});
    ASSERT_EQ(result["error"], "");
    ASSERT_TRUE(result["down_mbps"].is_number_float());
    ASSERT_TRUE(result["up_mbps"].is_number_float());
    EXPECT_GE(result["down_mbps"].get<double>() / mbps, 0.8);
    EXPECT_LE(result["down_mbps"].get<double>() / mbps, 1.2);
    EXPECT_GE(result["up_mbps"].get<double>() / mbps, 0.8);
    EXPECT_LE(result["up_mbps"].get<double>() / mbps, 1.2);
    // Every transfer on the one connection opened at the start, the latency samples on their own.
    EXPECT_EQ(standIn->connections(), 2);
  }
}

TEST_F(PacedServiceTest, DataBudgetHoldsOnAFastLine) {
  speedstand::Behaviour behaviour;
  behaviour.mbps = 2000;
  serve(behaviour);
  const Json result = speedTest("manual");
  EXPECT_EQ(result["error"], "");
  EXPECT_TRUE(result["down_mbps"].is_number_float());
  EXPECT_TRUE(result["up_mbps"].is_number_float());
  EXPECT_LE(standIn->bytesSent(), 150'000'000u);
  EXPECT_LE(standIn->bytesReceived(), 60'000'000u);
}

// A bottleneck's queue of Q while the line is full: the loaded latency grows by Q in both
// directions, the idle latency does not; the grade follows the increase.
TEST_F(PacedServiceTest, LatencyUnderLoadFollowsTheQueue) {
  const struct {
    int queueMs;
    const char* grade;
  } cases[] = {{0, "A+"}, {100, "C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queueMs);
    speedstand::Behaviour behaviour;
    behaviour.mbps = 50;
    behaviour.queueDelay = std::chrono::milliseconds(c.queueMs);
    serve(behaviour);
    const Json result =
        speedTestWithin("manual", SpeedLimits{std::chrono::seconds(25), 40'000'000, 40'000'000});
    ASSERT_EQ(result["error"], "");
    EXPECT_EQ(result.size(), 6u);
    ASSERT_NE(lastLocalSpeedResult(), nullptr);
    const Json kept = *lastLocalSpeedResult();
    ASSERT_TRUE(kept["idle_ms"].is_number()) << kept;
    ASSERT_TRUE(kept["loaded_down_ms"].is_number()) << kept;
    ASSERT_TRUE(kept["loaded_up_ms"].is_number()) << kept;
    ASSERT_TRUE(kept["latency_increase_ms"].is_number()) << kept;
    const double idle = kept["idle_ms"].get<double>();
    EXPECT_GE(idle, 0);
    EXPECT_LT(idle, 2);
    EXPECT_NEAR(kept["loaded_down_ms"].get<double>() - idle, c.queueMs, 10) << kept;
    EXPECT_NEAR(kept["loaded_up_ms"].get<double>() - idle, c.queueMs, 10) << kept;
    EXPECT_NEAR(kept["latency_increase_ms"].get<double>(), c.queueMs, 10) << kept;
    EXPECT_EQ(kept["grade"], c.grade);
    // Every byte the stand-in moved, and each sample at its allowance.
    EXPECT_EQ(kept["bytes_down"].get<uint64_t>(),
              standIn->bytesSent() + standIn->smallRequests() * kLatencySampleBytes);
    EXPECT_EQ(kept["bytes_up"].get<uint64_t>(), standIn->bytesReceived());
    EXPECT_GE(standIn->smallRequests(), kIdleLatencySamples + 2);
  }
}

// The latency samples are counted against the download's bytes: with them, the test still stays
// within its budget.
TEST_F(PacedServiceTest, DataBudgetHoldsWithLatencySamples) {
  speedstand::Behaviour behaviour;
  behaviour.mbps = 50;
  serve(behaviour);
  const SpeedLimits limits{std::chrono::seconds(25), 3'000'000, 2'000'000};
  const Json result = speedTestWithin("manual", limits);
  ASSERT_EQ(result["error"], "");
  const Json kept = *lastLocalSpeedResult();
  const uint64_t down = standIn->bytesSent() + standIn->smallRequests() * kLatencySampleBytes;
  EXPECT_EQ(kept["bytes_down"].get<uint64_t>(), down);
  EXPECT_LE(down, limits.downloadBytes);
  EXPECT_LE(standIn->bytesReceived(), limits.uploadBytes);
  EXPECT_GT(standIn->smallRequests(), kIdleLatencySamples);
}

// Each failure ends its direction with a null figure and the failure's text; a failed download
// also means no upload.
TEST_F(PacedServiceTest, FailuresLeaveNullsAndTheirText) {
  speedstand::Behaviour cut;
  cut.cutAfter = 50'000;
  speedstand::Behaviour stalledDown;
  stalledDown.stallDownAfter = 50'000;
  speedstand::Behaviour stalledUp;
  stalledUp.mbps = 50;
  stalledUp.stallUpAfter = 50'000;
  speedstand::Behaviour failing;
  failing.status = 500;
  const struct {
    const char* name;
    speedstand::Behaviour behaviour;
    std::chrono::milliseconds budget;
    bool downloaded;
    const char* error;  // the start of the text
  } cases[] = {
      {"cut mid-download", cut, std::chrono::seconds(25), false, "Transferred a partial file"},
      {"deadline mid-download", stalledDown, std::chrono::milliseconds(1000), false,
       "Timeout was reached: Operation timed out after"},
      {"deadline mid-upload", stalledUp, std::chrono::milliseconds(3000), true,
       "Timeout was reached: Operation timed out after"},
      {"error status", failing, std::chrono::seconds(25), false, "speed test download: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.behaviour);
    const auto started = std::chrono::steady_clock::now();
    const Json result = speedTestWithin("auto", SpeedLimits{c.budget, 150'000'000, 60'000'000});
    EXPECT_TRUE(result["error"].get<std::string>().starts_with(c.error)) << result["error"];
    EXPECT_EQ(result["down_mbps"].is_number_float(), c.downloaded);
    EXPECT_TRUE(result["up_mbps"].is_null());
    EXPECT_EQ(result["ping_ms"], 10.0);
    EXPECT_EQ(result["mode"], "auto");
    EXPECT_EQ(*lastSpeedResult(), result);
    EXPECT_EQ(standIn->bytesReceived() > 0, c.downloaded);
    // The deadline ends the test, not the stalled line.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.budget + std::chrono::seconds(5));
  }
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
  // here, not the transfer, so the download fails at once: one transfer per test, after one
  // latency sample that fails as well.
  void serveConfig(std::string reply, int status = 200) {
    server.setHandler([reply, status](const FakeRequest& request) {
      if (request.path == "/quillon/api/agent/config") return rawReply(status, reply);
      if (request.path == "/quillon/api/agent/speed") return rawReply(200, "");
      if (request.path == "/__down") return rawReply(503, "busy", "text/plain");
      return speedService(request);
    });
  }
  size_t fetches() const { return server.requestsTo("/quillon/api/agent/config").size(); }
  // The first transfers; the latency samples (downloads of no bytes) are not tests.
  size_t tests() const {
    const auto downloads = server.requestsTo("/__down");
    return static_cast<size_t>(std::count_if(downloads.begin(), downloads.end(), [](const auto& r) {
      return r.target.starts_with("/__down?bytes=100000&");
    }));
  }
  size_t posts() const { return server.requestsTo("/quillon/api/agent/speed").size(); }

  const testing::TestDataDir data_;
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
