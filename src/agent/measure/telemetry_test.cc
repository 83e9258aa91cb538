#include "measure/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/token.h"
#include "history/store.h"
#include "measure/speed.h"
#include "measure/test_fakes.h"
#include "process/settings.h"
#include "process/config.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/status.h"
#include "support/env.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/text.h"

namespace quillon {
namespace {

using measure_testing::FakeTools;
using measure_testing::readFixture;
using testing::rawReply;
using testing::RawHttpServer;
using testing::RawRequest;
using testing::ScopedEnv;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(WorldMapScanDueTest, PeriodAndLastScan) {
  const steady_clock::time_point t0 = steady_clock::now();
  const struct {
    int64_t period;
    bool scanned;
    steady_clock::duration since;
    bool want;
  } cases[] = {
      {10, false, {}, true},
      {10, true, minutes(10), false},
      {10, true, minutes(10) + seconds(1), true},
      {1, true, seconds(59), false},
      {0, false, {}, false},
      {-5, false, {}, false},
      {INT64_MAX, true, std::chrono::hours(24 * 365), false},
  };
  for (const auto& c : cases) {
    AutoWorldMap worldMap;
    if (c.scanned) worldMap.lastScan = t0;
    EXPECT_EQ(worldMapScanDue(worldMap, c.period, t0 + c.since), c.want)
        << c.period << " " << c.scanned;
  }
}

// PRETTY_NAME of this machine's /etc/os-release, read here on its own rather than through the
// code under test; "Linux" without one.
std::string osPrettyName() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "Linux";
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const FakeTools& tools = FakeTools::get();
    tools.clearPings();
    tools.setPingMs("1.1.1.1", "10");
    tools.setPingMs("8.8.8.8", "20");
    tools.setNmcli(readFixture("nmcli_connected.txt"));
    tools.takeArgs("ping");
    config().DNSTestHost = "localhost";
    config().HTTPTestURL = server.baseURL() + "/generate_204";
    config().AutoWorldmapMinutes = 0;
    config().CloudURL = server.baseURL() + "/quillon/api";
    storeToken(std::string(32, 't'));
  }
  void TearDown() override {
    FakeTools::get().clearPings();
    FakeTools::get().setNmcli("", false);
    storeToken("");
  }

  RawHttpServer server{[](const RawRequest& request) {
    if (request.path == "/generate_204") return rawReply(204, "");
    if (request.path == "/quillon/api/ingest") return rawReply(200, R"({"ok":true})");
    return rawReply(404, "");
  }};
};

TEST_F(TelemetryTest, RecordFromTheProbes) {
  AutoWorldMap worldMap;
  // A speed test of this test's own, so the record carries a known last result whatever ran
  // before: nothing listens on port 1, and the ping answers in 10 ms.
  const std::string speedBase = settings().speedTestBase;
  settings().speedTestBase = "https://127.0.0.1:1";
  const Json speed = speedTest("manual");
  settings().speedTestBase = speedBase;
  FakeTools::get().takeArgs("ping");  // the speed test's own ping
  ASSERT_TRUE(speed["ts"].is_number());
  ASSERT_TRUE(speed["error"].is_string());
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json record = buildTelemetry(worldMap);

  Json& sample = record["sample"];
  ASSERT_TRUE(sample["ts"].is_number_float());
  EXPECT_GE(sample["ts"].get<double>(), before - 0.001);
  EXPECT_LT(sample["ts"].get<double>(), before + 60);
  ASSERT_TRUE(sample["dns_ms"].is_number_float());
  EXPECT_GE(sample["dns_ms"].get<double>(), 0);
  ASSERT_TRUE(sample["http_ms"].is_number_float());
  EXPECT_GE(sample["http_ms"].get<double>(), 0);
  sample["ts"] = 1.5;
  sample["dns_ms"] = 2.5;
  sample["http_ms"] = 3.5;
  ASSERT_TRUE(record["agent"]["hostname"].is_string());
  record["agent"]["hostname"] = "host";

  const Json want = {
      {"platform", osPrettyName()},
      {"sample",
       {{"ts", 1.5},
        {"online", true},
        {"latency", 15.0},
        {"loss", 33.333333333333336},
        {"signal", 70},
        {"dns_ok", true},
        {"dns_ms", 2.5},
        {"http_ok", true},
        {"http_ms", 3.5},
        {"probes",
         {{{"host", "1.1.1.1"}, {"label", "Cloudflare"}, {"ok", true}, {"latency", 10.0}},
          {{"host", "8.8.8.8"}, {"label", "Google DNS"}, {"ok", true}, {"latency", 20.0}},
          {{"host", "9.9.9.9"}, {"label", "Quad9"}, {"ok", false}, {"latency", nullptr}}}},
        {"bw_up", 0.0},
        {"bw_down", 0.0},
        {"total_up", 3400u},
        {"total_down", 5700u}}},
      {"wifi",
       {{"connected", true},
        {"ssid", "Home"},
        {"signal", 70},
        {"signal_dbm", -65.0},
        {"rx_rate", "270 Mbit/s"},
        {"channel", "36"},
        {"interface", "wlp2s0"}}},
      {"speed",
       {{"ts", speed["ts"]},
        {"down_mbps", nullptr},
        {"up_mbps", nullptr},
        {"ping_ms", 10.0},
        {"mode", "manual"},
        {"error", speed["error"]}}},
      {"worldmap", {{"targets", Json::array()}, {"last_scan", 0}}},
      {"agent", {{"version", "30.0.0"}, {"hostname", "host"}, {"family", "direct-executable"}}},
  };
  EXPECT_EQ(record, want);
  EXPECT_EQ(
      FakeTools::get().takeArgs("ping"),
      (std::vector<std::string>{"-c 1 -W 2 1.1.1.1", "-c 1 -W 2 8.8.8.8", "-c 1 -W 2 9.9.9.9"}));

  const std::string wire = encodeJSON(record);
  EXPECT_TRUE(wire.starts_with(R"({"agent":{"family":"direct-executable","hostname":"host",)"))
      << wire;
  EXPECT_NE(wire.find(R"("latency":15.0,"loss":33.333333333333336,"online":true,"probes":[)"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find(R"("worldmap":{"last_scan":0,"targets":[]})"), std::string::npos) << wire;
}

TEST_F(TelemetryTest, NoNetworkAtAll) {
  FakeTools::get().clearPings();
  FakeTools::get().setNmcli("", false);
  config().DNSTestHost = "";
  {
    RawHttpServer gone;
    config().HTTPTestURL = gone.baseURL() + "/generate_204";
  }
  AutoWorldMap worldMap;
  const Json record = buildTelemetry(worldMap);
  const Json& sample = record["sample"];
  EXPECT_EQ(sample["online"], false);
  EXPECT_TRUE(sample["latency"].is_null());
  EXPECT_EQ(sample["loss"], 100.0);
  EXPECT_TRUE(sample["signal"].is_null());
  EXPECT_EQ(sample["dns_ok"], false);
  EXPECT_TRUE(sample["dns_ms"].is_null());
  EXPECT_EQ(sample["http_ok"], false);
  EXPECT_TRUE(sample["http_ms"].is_null());
  ASSERT_EQ(sample["probes"].size(), 3u);
  for (const Json& probe : sample["probes"]) {
    EXPECT_EQ(probe["ok"], false);
    EXPECT_TRUE(probe["latency"].is_null());
  }
  EXPECT_EQ(sample.size(), 14u);
  EXPECT_EQ(record["wifi"], (Json{{"connected", false}, {"interface", "unknown"}}));
}

TEST_F(TelemetryTest, LossFollowsTheAnsweredProbes) {
  const struct {
    std::vector<const char*> answering;
    double loss;
    Json latency;
  } cases[] = {
      {{"1.1.1.1", "8.8.8.8", "9.9.9.9"}, 0, 2.0},
      {{"9.9.9.9"}, 66.66666666666667, 2.0},
      {{"1.1.1.1", "8.8.8.8"}, 33.333333333333336, 2.0},
  };
  AutoWorldMap worldMap;
  for (const auto& c : cases) {
    FakeTools::get().clearPings();
    for (const char* host : c.answering) FakeTools::get().setPingMs(host, "2");
    const Json sample = buildTelemetry(worldMap)["sample"];
    EXPECT_EQ(sample["loss"], c.loss);
    EXPECT_EQ(sample["latency"], c.latency);
    EXPECT_EQ(sample["online"], true);
  }
}

TEST_F(TelemetryTest, AndroidRecord) {
  ScopedEnv android("QUILLON_ANDROID_APP", "1");
  AutoWorldMap worldMap;
  const Json record = buildTelemetry(worldMap);
  EXPECT_EQ(record["platform"], "Android");
  EXPECT_EQ(record["wifi"], (Json{{"connected", false}, {"interface", "wlan0"}}));
  EXPECT_TRUE(record["sample"]["signal"].is_null());
}

TEST_F(TelemetryTest, AutomaticWorldMapScanWhenDue) {
  config().AutoWorldmapMinutes = 10;
  AutoWorldMap worldMap;
  const Json first = buildTelemetry(worldMap);
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u + 4u);
  ASSERT_TRUE(worldMap.lastScan.has_value());
  ASSERT_EQ(first["worldmap"]["targets"].size(), 4u);
  EXPECT_EQ(first["worldmap"]["targets"][0]["latency"], 10.0);
  EXPECT_EQ(first["worldmap"], worldMap.state);
  EXPECT_GT(first["worldmap"]["last_scan"].get<int64_t>(), 0);

  // Within the period the record carries the same scan; no new pings to the map's targets.
  FakeTools::get().setPingMs("1.1.1.1", "99");
  const Json second = buildTelemetry(worldMap);
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u);
  EXPECT_EQ(second["worldmap"], first["worldmap"]);

  // Off: the state stays what it was.
  config().AutoWorldmapMinutes = 0;
  worldMap.lastScan = steady_clock::now() - std::chrono::hours(1);
  EXPECT_EQ(buildTelemetry(worldMap)["worldmap"], first["worldmap"]);
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u);
}

// Upload: the process-wide log goes to a file of the test.
class UploadTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    // The history and its backlog live in the data directory.
    env_.set("QUILLON_APP_DATA", dir_);
    env_.set("HOME", dir_ + "/home");
    ASSERT_TRUE(initPaths().ok());
    openLog(dir_ + "/agent.log");
    updateStatus([](StatusRecord& status) {
      status.lastUpload = "2024-01-01T00:00:00Z";
      status.lastError = "earlier failure";
      status.cloudOk = false;
    });
  }
  void TearDown() override {
    closeLog();
    TelemetryTest::TearDown();
  }
  std::string log() const { return testing::readFile(dir_ + "/agent.log"); }

  const testing::TempDir tmp_;
  const std::string dir_ = tmp_.path;
  quillon::testing::ScopedEnv env_;
};

TEST_F(UploadTest, SuccessRecordsTheTime) {
  uploadTelemetry();
  const StatusRecord status = readStatus();
  EXPECT_TRUE(status.cloudOk);
  EXPECT_EQ(status.lastError, "");
  EXPECT_TRUE(testing::isRFC3339Seconds(status.lastUpload)) << status.lastUpload;
  EXPECT_NE(status.lastUpload, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(testing::hasShape(log(), "9999/99/99 99:99:99 upload OK\n")) << log();

  const auto posted = server.requestsTo("/quillon/api/ingest");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].headers.at("authorization"), "Bearer " + std::string(32, 't'));
  EXPECT_EQ(posted[0].headers.at("content-type"), "application/json");
  const Result<Json> body = parseJSON(posted[0].body);
  ASSERT_TRUE(body.ok()) << body.message();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent", "platform", "sample", "speed", "wifi", "worldmap"}));
  EXPECT_EQ((*body)["sample"]["latency"], 15.0);

  // Kept in the history as delivered.
  const auto kept = readHistory(historyDir(), 0, 1e12);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(kept[0].ts, (*body)["sample"]["ts"].get<double>(), 0.001);
  EXPECT_TRUE(kept[0].uploaded);
  EXPECT_EQ(kept[0].latency, 15.0);
}

TEST_F(UploadTest, FailureKeepsTheLastUploadTime) {
  const struct {
    std::string ingestReply;  // raw bytes; empty: no token at all
    std::string error;
  } cases[] = {
      {rawReply(500, "boom", "text/plain"), "HTTP 500: boom"},
      {"", "device token not configured"},
  };
  for (const auto& c : cases) {
    server.setHandler([&c](const RawRequest& request) {
      if (request.path == "/generate_204") return rawReply(204, "");
      return c.ingestReply;
    });
    server.clearRequests();
    storeToken(c.ingestReply.empty() ? "" : std::string(32, 't'));
    uploadTelemetry();
    const StatusRecord status = readStatus();
    EXPECT_FALSE(status.cloudOk);
    EXPECT_EQ(status.lastError, c.error);
    EXPECT_EQ(status.lastUpload, "2024-01-01T00:00:00Z");
    EXPECT_TRUE(log().ends_with(" upload failed: " + c.error + "\n")) << log();
    // The record is built even when it cannot be sent.
    EXPECT_EQ(server.requestsTo("/generate_204").size(), 1u);
    EXPECT_EQ(server.requestsTo("/quillon/api/ingest").size(), c.ingestReply.empty() ? 0u : 1u);
  }
}

TEST_F(UploadTest, ReplyMustBeAnObject) {
  server.setHandler([](const RawRequest& request) {
    if (request.path == "/generate_204") return rawReply(204, "");
    return rawReply(200, "[1,2]");
  });
  uploadTelemetry();
  const StatusRecord status = readStatus();
  EXPECT_FALSE(status.cloudOk);
  EXPECT_NE(status.lastError, "");
  EXPECT_TRUE(log().ends_with(" upload failed: " + status.lastError + "\n")) << log();
}

TEST(Rfc3339LocalTest, LocalTimeWithOffset) {
  const auto when =
      std::chrono::system_clock::from_time_t(1714564989) + std::chrono::milliseconds(750);
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-05-01T12:03:09Z"},          {"EST5", "2024-05-01T07:03:09-05:00"},
      {"IST-5:30", "2024-05-01T17:33:09+05:30"}, {"NPT-5:45", "2024-05-01T17:48:09+05:45"},
      {"XXX3:30", "2024-05-01T08:33:09-03:30"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(rfc3339Local(when), c.want) << c.tz;
  }
  ::tzset();
}

}  // namespace
}  // namespace quillon
