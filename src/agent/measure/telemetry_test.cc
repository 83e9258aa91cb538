/*
 * Checks the telemetry tick from measurement to delivery, with fake ping and nmcli tools, a local
 * HTTP server and a scripted cloud in place of the real ones. The pure functions are tested on
 * values built by hand. TelemetryTest runs whole ticks against the fakes, and UploadTest builds on
 * it to follow a tick into the status record, the log, the history and the posted body.
 * DeliveryTest skips measuring: it passes ready-made ticks to deliverTelemetry and reads which
 * records reached the cloud, and in what order. Config, token, fakes, status and upload counters
 * belong to the process, so the fixtures set what they need and the counters are compared as
 * differences.
 */
#include "measure/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/token.h"
#include "history/store.h"
#include "history/test_ingest.h"
#include "measure/last_figures.h"
#include "measure/speed.h"
#include "measure/test_fakes.h"
#include "process/config.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"
#include "process/test_data_dir.h"
#include "support/echo_responder.h"
#include "support/env.h"
#include "support/files.h"
#include "support/raw_http.h"
#include "support/sandbox.h"
#include "support/text.h"

namespace quillon {
namespace {

using measure_testing::FakeTools;
using measure_testing::readFixture;
using testing::rawReply;
using testing::RawHttpServer;
using testing::RawRequest;
using testing::FakeCloud;
using testing::ScopedEnv;
using ::testing::ElementsAre;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The comparison is strict: a scan that ended exactly 10 minutes ago is not due, one second more
// makes it due. The INT64_MAX row guards the floating-point arithmetic, since that many minutes
// does not fit the clock's integer ticks; a year since the last scan is still far below it.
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
    // Without a last scan the row's `since` has no effect, and the sign of the period alone
    // decides.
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
    // Searching backwards from position 0 can match at the start of the line alone, so a key that
    // merely ends in PRETTY_NAME is passed over.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string value = line.substr(12);
    // Quotes are removed as a pair; the size check keeps a lone quote character from counting as
    // both the first and the last.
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
    // The fakes are shared by the whole process, so answers set by an earlier test are dropped
    // before this fixture's own are set.
    tools.clearPings();
    tools.setPingMs("1.1.1.1", "10");
    tools.setPingMs("8.8.8.8", "20");
    tools.setNmcli(readFixture("nmcli_connected.txt"));
    // Taking the recorded ping command lines also empties the record, so a test's later count
    // starts from zero.
    tools.takeArgs("ping");
    // This name resolves on the machine itself, so the DNS check passes without a network.
    config().DNSTestHost = "localhost";
    config().HTTPTestURL = server.baseURL() + "/generate_204";
    // A period of 0 turns the automatic scan off; otherwise the first tick over a fresh
    // AutoWorldMap would scan and add its own pings to the counts.
    config().AutoWorldmapMinutes = 0;
    config().CloudURL = server.baseURL() + "/quillon/api";
    storeToken(std::string(32, 't'));
  }
  // Puts the shared fakes and the token back for whatever test runs next. The config fields are
  // left as they are, because SetUp assigns its four again.
  void TearDown() override {
    FakeTools::get().clearPings();
    FakeTools::get().setNmcli("", false);
    storeToken("");
  }

  // The history, the backlog and the speed results live in the data directory.
  const testing::TestDataDir data_;
  // The 204 reply is what the HTTP check takes as a direct answer, without a portal. Other paths
  // get 404, so a request to a wrong address fails instead of passing unseen.
  RawHttpServer server{[](const RawRequest& request) {
    if (request.path == "/generate_204") return rawReply(204, "");
    if (request.path == "/quillon/api/ingest") return rawReply(200, R"({"ok":true})");
    return rawReply(404, "");
  }};
};

// Compares the complete record, so a missing or an extra key fails too. Values that change from
// run to run are first checked for range or type and then overwritten with fixed ones.
TEST_F(TelemetryTest, RecordFromTheProbes) {
  AutoWorldMap worldMap;
  // A speed test of this test's own, so the record carries a known last result whatever ran
  // before: nothing listens on port 1, and the ping answers in 10 ms.
  const std::string speedBase = settings().speedTestBase;
  settings().speedTestBase = "https://127.0.0.1:1";
  const Json speed = speedTest("manual");
  // The settings outlive the test, so the base goes back at once, before an assertion could leave
  // the test early.
  settings().speedTestBase = speedBase;
  FakeTools::get().takeArgs("ping");  // the speed test's own ping
  // The test needs a speed result that has a time and an error; both are copied into the expected
  // record below.
  ASSERT_TRUE(speed["ts"].is_number());
  ASSERT_TRUE(speed["error"].is_string());
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const TelemetryTick tick = measureTelemetry(worldMap);
  Json record = tick.record;
  EXPECT_GE(tick.checks.at, before - 0.001);
  // The tick notes the time of its checks before it runs them, and stamps the summary after the
  // traffic sample, so the first can't be later than the second.
  EXPECT_LE(tick.checks.at, tick.summary.ts);
  EXPECT_TRUE(tick.checks.dnsOk);
  EXPECT_FALSE(tick.checks.captivePortal);

  // The metrics endpoint's copy of the tick's figures.
  const std::optional<TelemetryFigures> kept = lastTelemetryFigures();
  // The tick publishes these figures itself, as part of measureTelemetry; no upload is needed for
  // them to appear.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ts, tick.summary.ts);
  EXPECT_TRUE(kept->online);
  EXPECT_TRUE(kept->dnsOk);
  EXPECT_EQ(kept->dnsMs, tick.summary.dnsMs);
  EXPECT_TRUE(kept->httpOk);
  EXPECT_EQ(kept->httpMs, tick.summary.httpMs);
  EXPECT_TRUE(kept->trafficOk);
  EXPECT_EQ(kept->bytesSent, 3400u);
  EXPECT_EQ(kept->bytesReceived, 5700u);

  // The history's summary is built beside the record, with the same figures.
  HistoryRecord summary = tick.summary;
  // These comparisons must come before the fixed values are written, while the summary and the
  // record still hold what was measured.
  EXPECT_EQ(summary.ts, record["sample"]["ts"].get<double>());
  EXPECT_EQ(summary.dnsMs, record["sample"]["dns_ms"].get<double>());
  EXPECT_EQ(summary.httpMs, record["sample"]["http_ms"].get<double>());
  summary.ts = 1.5;
  summary.dnsMs = 2.5;
  summary.httpMs = 3.5;
  // The history line shortens the loss of 33.333333333333336 to 33.33, and the silent third probe
  // keeps its place as null, so the positions after it do not shift.
  EXPECT_EQ(encodeHistoryLine(summary), "[1.5,1,15,33.33,10,20,null,1,2.5,1,3.5,70,0,0,0]\n");

  // A reference, so the fixed values written through it land in `record`, which is compared as a
  // whole below. `record` is a copy; the tick keeps the measured values.
  Json& sample = record["sample"];
  ASSERT_TRUE(sample["ts"].is_number_float());
  EXPECT_GE(sample["ts"].get<double>(), before - 0.001);
  // The upper limit is loose on purpose: it shows that the time is in Unix seconds without failing
  // on a slow machine.
  EXPECT_LT(sample["ts"].get<double>(), before + 60);
  ASSERT_TRUE(sample["dns_ms"].is_number_float());
  EXPECT_GE(sample["dns_ms"].get<double>(), 0);
  ASSERT_TRUE(sample["http_ms"].is_number_float());
  EXPECT_GE(sample["http_ms"].get<double>(), 0);
  sample["ts"] = 1.5;
  sample["dns_ms"] = 2.5;
  sample["http_ms"] = 3.5;
  // The host name depends on the machine, so its type is checked and its value replaced.
  ASSERT_TRUE(record["agent"]["hostname"].is_string());
  record["agent"]["hostname"] = "host";

  // One silent probe of three gives a loss of (3 - 2) * 100 / 3 = 33.333333333333336, unrounded
  // here, unlike in the history line. The latency of 15 is the mean of the two that answered.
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
  // The exact list pins the order of the probes and one echo to each, and shows that no world map
  // scan ran.
  EXPECT_EQ(
      FakeTools::get().takeArgs("ping"),
      (std::vector<std::string>{"-c 1 -W 2 1.1.1.1", "-c 1 -W 2 8.8.8.8", "-c 1 -W 2 9.9.9.9"}));

  // Comparing Json values says nothing about the bytes sent. These checks pin the encoded text:
  // keys in alphabetical order, a whole latency written as 15.0, and the loss with all its digits.
  const std::string wire = encodeJSON(record);
  EXPECT_TRUE(wire.starts_with(R"({"agent":{"family":"direct-executable","hostname":"host",)"))
      << wire;
  EXPECT_NE(wire.find(R"("latency":15.0,"loss":33.333333333333336,"online":true,"probes":[)"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find(R"("worldmap":{"last_scan":0,"targets":[]})"), std::string::npos) << wire;
}

// A portal's page is still an answer: the record says the HTTP check passed, the line watch
// learns whose answer it was.
TEST_F(TelemetryTest, PortalPageIsAnAnswerFromAPortal) {
  // Answers 200 with a page where the fixture's server would answer 204; that difference is what
  // marks the portal.
  RawHttpServer portal([](const RawRequest&) {
    return rawReply(200, "<html>Sign in to the hotel network</html>", "text/html");
  });
  config().HTTPTestURL = portal.baseURL() + "/generate_204";
  AutoWorldMap worldMap;
  const TelemetryTick tick = measureTelemetry(worldMap);
  EXPECT_TRUE(tick.checks.captivePortal);
  EXPECT_EQ(tick.record["sample"]["http_ok"], true);
  EXPECT_TRUE(tick.summary.httpOk);
}

// Every source fails at once, yet the tick still returns a full record: failures show as false,
// null or 0, and no key disappears.
TEST_F(TelemetryTest, NoNetworkAtAll) {
  FakeTools::get().clearPings();
  FakeTools::get().setNmcli("", false);
  config().DNSTestHost = "";
  {
    // The server lives just for this block. Its URL is kept after it is gone, so the HTTP check
    // goes to a port where it no longer listens.
    RawHttpServer gone;
    config().HTTPTestURL = gone.baseURL() + "/generate_204";
  }
  AutoWorldMap worldMap;
  const TelemetryTick tick = measureTelemetry(worldMap);
  const Json& record = tick.record;
  const Json& sample = record["sample"];
  const std::optional<TelemetryFigures> kept = lastTelemetryFigures();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ts, tick.summary.ts);
  EXPECT_FALSE(kept->online);
  EXPECT_FALSE(kept->dnsOk);
  EXPECT_EQ(kept->dnsMs, std::nullopt);
  EXPECT_FALSE(kept->httpOk);
  EXPECT_EQ(kept->httpMs, std::nullopt);
  EXPECT_FALSE(tick.summary.online);
  EXPECT_EQ(tick.summary.latency, std::nullopt);
  // None of three answered: (3 - 0) * 100 / 3 = 100.
  EXPECT_EQ(tick.summary.loss, 100);
  EXPECT_EQ(tick.summary.probes, (std::array<std::optional<double>, 3>{}));
  EXPECT_FALSE(tick.summary.dnsOk);
  EXPECT_FALSE(tick.summary.httpOk);
  EXPECT_FALSE(tick.checks.dnsOk);
  EXPECT_FALSE(tick.checks.captivePortal);
  EXPECT_EQ(tick.summary.signal, std::nullopt);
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
  // The 14 keys are the four from the probes and the ten that measureTelemetry adds, the same
  // number as when everything works.
  EXPECT_EQ(sample.size(), 14u);
  // The Wi-Fi record has no signal key at all here, and the tick turns that into a null signal in
  // the sample.
  EXPECT_EQ(record["wifi"], (Json{{"connected", false}, {"interface", "unknown"}}));
}

// The loss counts the silent probes, (3 - 1) * 100 / 3 = 66.67 with one answering, while the
// latency is averaged over the answering ones alone. That is why it stays 2.0 in every row instead
// of shrinking with the number of answers.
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
    // Removes the answers from SetUp or the previous row, so the hosts of this row are the only
    // ones to reply.
    FakeTools::get().clearPings();
    for (const char* host : c.answering) FakeTools::get().setPingMs(host, "2");
    const Json sample = measureTelemetry(worldMap).record["sample"];
    EXPECT_EQ(sample["loss"], c.loss);
    EXPECT_EQ(sample["latency"], c.latency);
    EXPECT_EQ(sample["online"], true);
  }
}

// A resolver's window: `answered` of `sent` echoes, with `median` as the median round trip.
EchoTargetState resolverWindow(const char* address, uint32_t sent, uint32_t answered,
                               std::optional<double> median) {
  EchoTargetState t;
  t.target = {address, EchoTargetKind::kResolver};
  t.window.sent = sent;
  t.window.answered = answered;
  t.window.medianMs = median;
  return t;
}

TEST(EchoSampleTest, ProbesFromTheWindow) {
  EchoSnapshot window;
  // Listed in another order than the probes; the gateway is no probe.
  window.targets = {resolverWindow("9.9.9.9", 10, 0, std::nullopt),
                    resolverWindow("1.1.1.1", 10, 9, 20.5),
                    resolverWindow("8.8.8.8", 10, 1, 40.5)};
  // The gateway gets complete figures that differ from the line's, so a mix-up between the two
  // would show in the summary.
  EchoTargetState gateway = resolverWindow("192.168.1.1", 10, 10, 1);
  gateway.target.kind = EchoTargetKind::kGateway;
  gateway.window.minMs = 0.5;
  gateway.window.p95Ms = 1.5;
  gateway.window.jitterMs = 0.25;
  window.targets.push_back(gateway);
  // The line's totals are set by hand, since echoSample reads them and does not add up the
  // targets. They cover the three resolvers, 9 + 1 + 0 answers of 30 echoes, and leave out the
  // gateway's ten.
  window.line.sent = 30;
  window.line.answered = 10;
  window.line.minMs = 18.25;
  window.line.p95Ms = 44.5;
  window.line.jitterMs = 3.75;

  HistoryRecord summary;
  const Json sample = echoSample(window, summary);
  EXPECT_EQ(sample, (Json{{"online", true},
                          {"latency", 30.5},
                          {"loss", 100.0 * 20 / 30},
                          {"probes",
                           {{{"host", "1.1.1.1"}, {"label", "Cloudflare"}, {"ok", true},
                             {"latency", 20.5}},
                            {{"host", "8.8.8.8"}, {"label", "Google DNS"}, {"ok", true},
                             {"latency", 40.5}},
                            {{"host", "9.9.9.9"}, {"label", "Quad9"}, {"ok", false},
                             {"latency", nullptr}}}}}));
  EXPECT_TRUE(summary.online);
  EXPECT_EQ(summary.latency, 30.5);
  EXPECT_DOUBLE_EQ(summary.loss, 100.0 * 20 / 30);
  EXPECT_EQ(summary.probes[0], 20.5);
  EXPECT_EQ(summary.probes[1], 40.5);
  EXPECT_EQ(summary.probes[2], std::nullopt);
  // The line's figures, not the gateway's, and only in the history's summary.
  EXPECT_EQ(summary.latencyMin, 18.25);
  EXPECT_EQ(summary.latencyP95, 44.5);
  EXPECT_EQ(summary.jitter, 3.75);
}

// With no answer there is nothing to average, so the latency stays absent rather than becoming 0.
// The loss is 15 of 15, and the line's missing spread and jitter stay missing in the summary.
TEST(EchoSampleTest, NothingAnsweredIsOffline) {
  EchoSnapshot window;
  window.targets = {resolverWindow("1.1.1.1", 5, 0, std::nullopt),
                    resolverWindow("8.8.8.8", 5, 0, std::nullopt),
                    resolverWindow("9.9.9.9", 5, 0, std::nullopt)};
  window.line.sent = 15;
  HistoryRecord summary;
  const Json sample = echoSample(window, summary);
  EXPECT_EQ(sample["online"], false);
  EXPECT_EQ(sample["latency"], nullptr);
  EXPECT_EQ(sample["loss"], 100.0);
  EXPECT_FALSE(summary.online);
  EXPECT_EQ(summary.latency, std::nullopt);
  EXPECT_EQ(summary.latencyMin, std::nullopt);
  EXPECT_EQ(summary.latencyP95, std::nullopt);
  EXPECT_EQ(summary.jitter, std::nullopt);
}

// Runs the real prober against a responder whose delays, 30 and 50 ms, differ from the fake ping
// tool's 10 and 20. The latencies in a record therefore tell which of the two ways measured it.
TEST_F(TelemetryTest, EchoWatchFeedsTheRecordOnceItHasAWindow) {
  SKIP_OUTSIDE_SANDBOX();
  ASSERT_TRUE(testing::allowPingSockets(true).ok());
  // 9.9.9.9 stays silent.
  auto responder = testing::EchoResponder::start({{"1.1.1.1", 30, 0, 0}, {"8.8.8.8", 50, 0, 0}});
  ASSERT_TRUE(responder.ok()) << responder.message();
  // Five echoes a second instead of one, so a short wait fills a window.
  config().EchoIntervalMs = 200;
  startEchoWatch();
  AutoWorldMap worldMap;

  // Right after the start no echo is old enough for a window: one ping each, as without it.
  const TelemetryTick firstTick = measureTelemetry(worldMap);
  // 15 is the mean of the ping tool's 10 and 20; the prober would have given about 40.
  const Json& first = firstTick.record["sample"];
  EXPECT_EQ(first["latency"], 15.0);
  EXPECT_EQ(first["probes"][0]["latency"], 10.0);
  // One echo per probe has no spread or jitter.
  EXPECT_EQ(firstTick.summary.latencyMin, std::nullopt);
  EXPECT_EQ(firstTick.summary.latencyP95, std::nullopt);
  EXPECT_EQ(firstTick.summary.jitter, std::nullopt);

  std::this_thread::sleep_for(seconds(3));
  const TelemetryTick tick = measureTelemetry(worldMap);
  const Json& sample = tick.record["sample"];
  // The snapshot must be taken while the prober runs; after the stop the function returns nullopt.
  const std::optional<EchoSnapshot> snapshot = echoWatchSnapshot();
  // The prober is stopped and the interval restored before the results are checked, so a failed
  // assertion can't leave either behind for the next test.
  stopEchoWatch();
  config().EchoIntervalMs = 1000;
  EXPECT_FALSE(echoWatchSnapshot().has_value());

  EXPECT_EQ(sample["online"], true);
  EXPECT_NEAR(sample["probes"][0]["latency"].get<double>(), 30, 2);
  EXPECT_NEAR(sample["probes"][1]["latency"].get<double>(), 50, 2);
  EXPECT_EQ(sample["probes"][2]["ok"], false);
  EXPECT_EQ(sample["probes"][2]["latency"], nullptr);
  EXPECT_NEAR(sample["latency"].get<double>(), 40, 2);
  // Each resolver got as many echoes: the silent one is a third of them.
  EXPECT_NEAR(sample["loss"].get<double>(), 100.0 / 3, 1e-9);
  ASSERT_TRUE(tick.summary.latencyMin.has_value());
  ASSERT_TRUE(tick.summary.latencyP95.has_value());
  // The line's figures span all resolvers: the fastest answers come from the 30 ms one, and the
  // 95th percentile falls among those of the 50 ms one.
  EXPECT_NEAR(*tick.summary.latencyMin, 30, 2);
  EXPECT_NEAR(*tick.summary.latencyP95, 50, 2);
  EXPECT_TRUE(tick.summary.jitter.has_value());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_GE(snapshot->line.sent, 6u);
  // Two answers for every three echoes, cross-multiplied so that the check stays in whole numbers
  // and needs no tolerance.
  EXPECT_EQ(snapshot->line.answered * 3, snapshot->line.sent * 2);
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u);  // only the first tick pinged
}

// The fake nmcli still reports a connected network, so a disconnected wlan0 shows that its answer
// is not used on Android.
TEST_F(TelemetryTest, AndroidRecord) {
  ScopedEnv android("QUILLON_ANDROID_APP", "1");
  AutoWorldMap worldMap;
  const Json record = measureTelemetry(worldMap).record;
  EXPECT_EQ(record["platform"], "Android");
  EXPECT_EQ(record["wifi"], (Json{{"connected", false}, {"interface", "wlan0"}}));
  EXPECT_TRUE(record["sample"]["signal"].is_null());
}

TEST_F(TelemetryTest, AutomaticWorldMapScanWhenDue) {
  config().AutoWorldmapMinutes = 10;
  AutoWorldMap worldMap;
  const Json first = measureTelemetry(worldMap).record;
  // Three pings for the latency probes and four for the world map's targets.
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u + 4u);
  ASSERT_TRUE(worldMap.lastScan.has_value());
  ASSERT_EQ(first["worldmap"]["targets"].size(), 4u);
  EXPECT_EQ(first["worldmap"]["targets"][0]["latency"], 10.0);
  EXPECT_EQ(first["worldmap"], worldMap.state);
  EXPECT_GT(first["worldmap"]["last_scan"].get<int64_t>(), 0);

  // Within the period the record carries the same scan; no new pings to the map's targets.
  FakeTools::get().setPingMs("1.1.1.1", "99");
  const Json second = measureTelemetry(worldMap).record;
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u);
  // A new scan would have met the changed answer of 99 ms, so an equal map means that the old one
  // was carried over.
  EXPECT_EQ(second["worldmap"], first["worldmap"]);

  // Off: the state stays what it was.
  config().AutoWorldmapMinutes = 0;
  // An hour is well past the 10 minutes used before, so nothing but the period of 0 holds the scan
  // back.
  worldMap.lastScan = steady_clock::now() - std::chrono::hours(1);
  EXPECT_EQ(measureTelemetry(worldMap).record["worldmap"], first["worldmap"]);
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 3u);
}

// Upload: the process-wide log goes to a file of the test.
class UploadTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    // Starts from a failed state with a known upload time: a success has to change all three
    // fields, and a failure has to leave the time alone.
    updateStatus([](StatusRecord& status) {
      status.lastUpload = "2024-01-01T00:00:00Z";
      status.lastError = "earlier failure";
      status.cloudOk = false;
    });
  }
  void TearDown() override {
    // The log is closed first, before the base fixture's teardown and before its members are
    // destroyed.
    closeLog();
    TelemetryTest::TearDown();
  }
  std::string log() const { return testing::readFile(logPath()); }
};

TEST_F(UploadTest, SuccessRecordsTheTime) {
  // The counters run for the whole process, so the test looks at the difference and not at the
  // absolute value.
  const UploadCounts before = uploadCounts();
  uploadTelemetry();
  EXPECT_EQ(uploadCounts().successes, before.successes + 1);
  EXPECT_EQ(uploadCounts().failures, before.failures);
  const StatusRecord status = readStatus();
  EXPECT_TRUE(status.cloudOk);
  EXPECT_EQ(status.lastError, "");
  EXPECT_TRUE(testing::isRFC3339Seconds(status.lastUpload)) << status.lastUpload;
  // The seeded time has a valid format as well, so the format check alone would not show that it
  // was replaced.
  EXPECT_NE(status.lastUpload, "2024-01-01T00:00:00Z");
  // The shape covers the complete file, so the upload wrote this one line and nothing else.
  EXPECT_TRUE(testing::hasShape(log(), "9999/99/99 99:99:99 upload OK\n")) << log();

  const auto posted = server.requestsTo("/quillon/api/ingest");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].headers.at("authorization"), "Bearer " + std::string(32, 't'));
  EXPECT_EQ(posted[0].headers.at("content-type"), "application/json");
  const Result<Json> body = parseJSON(posted[0].body);
  ASSERT_TRUE(body.ok()) << body.message();
  std::vector<std::string> keys;
  // Object keys come out in sorted order, which lets the list be compared directly.
  for (const auto& [key, value] : body->items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent", "platform", "sample", "speed", "wifi", "worldmap"}));
  EXPECT_EQ((*body)["sample"]["latency"], 15.0);

  // Kept in the history as delivered.
  const auto kept = readHistory(historyDir(), 0, 1e12);
  // A limit of 1e12 seconds lies far beyond any real time, so the range takes in the whole
  // history.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(kept[0].ts, (*body)["sample"]["ts"].get<double>(), 0.001);
  EXPECT_TRUE(kept[0].uploaded);
  EXPECT_EQ(kept[0].latency, 15.0);
}

TEST_F(UploadTest, UnpairedTicksKeepTheHistoryAndNeverReachTheCloud) {
  storeToken("");
  config().AutoWorldmapMinutes = 10;  // due, but not scanned for an agent without an account
  recordTelemetry();
  recordTelemetry();

  // The HTTP check runs on every tick, paired or not, and shows that both ticks were really
  // measured.
  EXPECT_EQ(server.requestsTo("/generate_204").size(), 2u);
  EXPECT_TRUE(server.requestsTo("/quillon/api/ingest").empty());
  // The three probes, twice, and no world map pings.
  EXPECT_EQ(FakeTools::get().takeArgs("ping").size(), 6u);
  const auto kept = readHistory(historyDir(), 0, 1e12);
  ASSERT_EQ(kept.size(), 2u);
  for (const HistoryRecord& r : kept) {
    EXPECT_FALSE(r.uploaded);
    EXPECT_EQ(r.latency, 15.0);
  }
  // Nothing waits in the backlog, so a later pairing has no earlier record to send.
  EXPECT_EQ(backlogPending(historyDir(), kept.back().ts), 0u);
  // The status record is the cloud's: untouched.
  EXPECT_EQ(readStatus().lastUpload, "2024-01-01T00:00:00Z");
  EXPECT_EQ(readStatus().lastError, "earlier failure");

  // Paired later: only the new tick's record goes out.
  storeToken(std::string(32, 't'));
  config().AutoWorldmapMinutes = 0;
  uploadTelemetry();
  const auto posted = server.requestsTo("/quillon/api/ingest");
  ASSERT_EQ(posted.size(), 1u);
  const Result<Json> body = parseJSON(posted[0].body);
  ASSERT_TRUE(body.ok()) << body.message();
  // A later time than the last unpaired tick's proves that the posted record is the newly measured
  // one.
  EXPECT_GT((*body)["sample"]["ts"].get<double>(), kept.back().ts);
}

// One case fails at the cloud, the other before any request is made. Both must count as a failure
// and replace the last error, and the time of the last successful upload survives both.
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
    // Request counts below are for one case, so those of the previous case are cleared.
    server.clearRequests();
    storeToken(c.ingestReply.empty() ? "" : std::string(32, 't'));
    const UploadCounts before = uploadCounts();
    uploadTelemetry();
    EXPECT_EQ(uploadCounts().successes, before.successes);
    EXPECT_EQ(uploadCounts().failures, before.failures + 1);
    const StatusRecord status = readStatus();
    EXPECT_FALSE(status.cloudOk);
    EXPECT_EQ(status.lastError, c.error);
    EXPECT_EQ(status.lastUpload, "2024-01-01T00:00:00Z");
    // The log grows from case to case, hence the check of its end and not of the whole text.
    EXPECT_TRUE(log().ends_with(" upload failed: " + c.error + "\n")) << log();
    // The record is built even when it cannot be sent.
    EXPECT_EQ(server.requestsTo("/generate_204").size(), 1u);
    // Without a token the call ends before it reaches the server, so the second case sees no
    // ingest request.
    EXPECT_EQ(server.requestsTo("/quillon/api/ingest").size(), c.ingestReply.empty() ? 0u : 1u);
  }
}

// The status code of 200 is not enough: a reply that is valid JSON but an array still makes the
// upload fail. The exact error text is left open, but the status record and the log must agree on
// it.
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

// Delivery: the backlog, the tick's own record and the history, against a cloud of the test's.
constexpr double kNow = 1765929600;
constexpr double kDay = 86400;

// A tick at `ts` with an online sample.
TelemetryTick tickOf(double ts) {
  // Carries just what delivery needs: the sample's time, by which the tests recognise a record,
  // and the same time in the summary for the history.
  TelemetryTick tick;
  tick.record = {{"sample", {{"ts", ts}, {"online", true}}}, {"platform", "x"}};
  tick.summary.ts = ts;
  tick.summary.online = true;
  return tick;
}

// A failure without any HTTP answer, which delivery treats as worth retrying.
Status down() {
  return Status::error("Post \"http://127.0.0.1:9/ingest\": connection refused",
                       ErrorKind::kTransport);
}
// The code decides what happens to the record: in these tests 408, 429 and the 5xx codes put it
// into the backlog, while 400 and 422 drop it for good.
Status http(int status) { return Status::httpError(status, "HTTP " + std::to_string(status) + ": {}"); }

// Runs deliverTelemetry against a cloud that takes its answers from `script` in order, one for
// each post, and accepts once the script is used up. `received` lists the time of every record
// posted, including those answered with a failure. `state_` lives through all ticks of a test, so
// the outcome of one tick decides whether the next sends the backlog.
class DeliveryTest : public ::testing::Test {
 protected:
  // A tick at kNow + ts whose own record has that time.
  Status tick(double ts) {
    return deliverTelemetry(tickOf(kNow + ts), state_, dir_, cloud_.post(), kNow + ts);
  }
  // Returns the times relative to kNow and empties the list, so the next call shows just the posts
  // made since.
  std::vector<double> received() {
    std::vector<double> relative;
    for (double ts : cloud_.received) relative.push_back(ts - kNow);
    cloud_.received.clear();
    return relative;
  }

  // Must stay above `dir_`, whose initial value is built from this path.
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path + "/history";
  FakeCloud cloud_;
  DeliveryState state_;
};

TEST_F(DeliveryTest, SendsWhatFailedOnceOldestFirstAndTheNewRecordLast) {
  cloud_.script = {down(), down(), http(503)};
  EXPECT_FALSE(tick(0).ok());
  // The cloud did not answer last time: only the tick's own record is tried.
  EXPECT_FALSE(tick(10).ok());
  EXPECT_FALSE(tick(20).ok());
  EXPECT_THAT(received(), ElementsAre(0, 10, 20));
  // The 503 counts like the two refused connections: all three records wait.
  EXPECT_EQ(backlogPending(dir_, kNow + 30), 3u);

  EXPECT_TRUE(tick(30).ok());  // the cloud is back: the tick's record goes alone
  EXPECT_THAT(received(), ElementsAre(30));
  EXPECT_TRUE(tick(40).ok());
  // The previous tick was answered, so the three waiting records go first, oldest first, and this
  // tick's own record follows.
  EXPECT_THAT(received(), ElementsAre(0, 10, 20, 40));
  EXPECT_TRUE(tick(50).ok());
  EXPECT_THAT(received(), ElementsAre(50));
  EXPECT_EQ(backlogPending(dir_, kNow + 60), 0u);

  const auto history = readHistory(dir_, 0, 1e12);
  ASSERT_EQ(history.size(), 6u);
  std::vector<bool> uploaded;
  for (const auto& r : history) uploaded.push_back(r.uploaded);
  // The first three were delivered later from the backlog, but their history lines keep the result
  // of their own tick.
  EXPECT_THAT(uploaded, ElementsAre(false, false, false, true, true, true));
}

TEST_F(DeliveryTest, SendsAtMostTwentyBackloggedRecordsATick) {
  cloud_.script.assign(25, down());
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(tick(i).ok());
  received();
  // The 25 failures left the cloud marked as not answering, and a tick in that state does not
  // touch the backlog.
  cloud_.script = {Status()};  // one good answer, so the next tick sends the backlog
  ASSERT_TRUE(tick(100).ok());
  received();
  ASSERT_TRUE(tick(101).ok());
  std::vector<double> first = received();
  // Twenty from the backlog and the tick's own record.
  ASSERT_EQ(first.size(), 21u);
  EXPECT_EQ(first.front(), 0);
  EXPECT_EQ(first[19], 19);
  EXPECT_EQ(first.back(), 101);
  ASSERT_TRUE(tick(102).ok());
  // The five left over, 20 to 24, go out on the next tick without another wait.
  EXPECT_THAT(received(), ElementsAre(20, 21, 22, 23, 24, 102));
}

TEST_F(DeliveryTest, StopsAtTheFirstFailureAndKeepsTheRest) {
  cloud_.script = {down(), down(), Status()};
  ASSERT_FALSE(tick(0).ok());
  ASSERT_FALSE(tick(1).ok());
  ASSERT_TRUE(tick(2).ok());
  received();
  // The three answers go to record 0 from the backlog, to record 1 from the backlog, and to the
  // tick's own record 3.
  cloud_.script = {Status(), http(502), Status()};
  ASSERT_TRUE(tick(3).ok());  // 0 goes, 1 fails with 502, the tick's own record still goes last
  EXPECT_THAT(received(), ElementsAre(0, 1, 3));
  // The state follows the tick's own post, not the backlog's failure, so this tick tries record 1
  // again.
  ASSERT_TRUE(tick(4).ok());
  EXPECT_THAT(received(), ElementsAre(1, 4));
}

TEST_F(DeliveryTest, ARefusedRecordIsNeverSentAgain) {
  // The answers go to the ticks 0, 1 and 2 in turn, and 422 to record 1 when tick 3 sends it from
  // the backlog.
  cloud_.script = {http(400), down(), Status(), http(422)};
  EXPECT_FALSE(tick(0).ok());  // refused as it was made: not backlogged
  EXPECT_FALSE(tick(1).ok());  // backlogged
  EXPECT_TRUE(tick(2).ok());
  received();
  EXPECT_TRUE(tick(3).ok());  // 1 is refused now
  EXPECT_THAT(received(), ElementsAre(1, 3));
  EXPECT_TRUE(tick(4).ok());
  EXPECT_THAT(received(), ElementsAre(4));
}

// Both codes are in the 4xx range but concern the moment and not the record, so the records wait.
// Tick 2 goes alone because tick 1 failed; tick 3 then sends 0 and 1 before itself.
TEST_F(DeliveryTest, RetriesTimeOutsAndRateLimits) {
  cloud_.script = {http(429), http(408), Status()};
  EXPECT_FALSE(tick(0).ok());
  EXPECT_FALSE(tick(1).ok());
  EXPECT_TRUE(tick(2).ok());
  EXPECT_TRUE(tick(3).ok());
  EXPECT_THAT(received(), ElementsAre(0, 1, 2, 0, 1, 3));
}

TEST_F(DeliveryTest, DropsRecordsOlderThanADay) {
  const double day = kDay;
  cloud_.script = {down(), down()};
  ASSERT_FALSE(tick(0).ok());
  ASSERT_FALSE(tick(10).ok());
  received();
  ASSERT_TRUE(tick(day + 5).ok());
  ASSERT_TRUE(tick(day + 6).ok());
  // At day + 6 record 0 is a day and 6 seconds old and is dropped, while record 10 is 4 seconds
  // short of a day and still goes.
  EXPECT_THAT(received(), ElementsAre(day + 5, 10, day + 6));
}

TEST_F(DeliveryTest, SurvivesARestartAndATornLine) {
  cloud_.script = {down(), down()};
  ASSERT_FALSE(tick(0).ok());
  ASSERT_FALSE(tick(1).ok());
  {
    // Appends half a record with no line end, as a process stopped in the middle of a write leaves
    // it.
    std::ofstream out(dir_ + "/backlog.jsonl", std::ios::app);
    out << "{\"record\":{\"sample\":{\"ts\":";  // killed while writing
  }
  // Another directory first: the next call reads this one from disk as a new process would.
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  // The two whole records are read back and the torn one is skipped.
  EXPECT_EQ(backlogPending(dir_, kNow + 2), 2u);
  cloud_.script = {down()};
  ASSERT_FALSE(tick(2).ok());
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  // The record of tick 2 was added behind the torn line and must still be readable as a line of
  // its own: 0, 1 and 2 make three.
  EXPECT_EQ(backlogPending(dir_, kNow + 3), 3u);
  received();
  // The first answer is for tick 3, which goes alone; in tick 4, record 0 is accepted and record 1
  // gets the 500.
  cloud_.script = {Status(), Status(), http(500)};
  ASSERT_TRUE(tick(3).ok());  // the cloud answered nothing last time
  ASSERT_TRUE(tick(4).ok());
  EXPECT_THAT(received(), ElementsAre(3, 0, 1, 4));
  // 1 failed with 500 and stopped the round: after a restart 1 and 2 are pending.
  EXPECT_EQ(backlogPending(tmp_.path + "/elsewhere", kNow), 0u);
  EXPECT_EQ(backlogPending(dir_, kNow + 5), 2u);
}

// An outage with ticks every 10 s on a monotonic clock of the test's, and a wall clock that jumps.
class DeliveryClockTest : public DeliveryTest {
 protected:
  // The function reads a member of this fixture, so TearDown has to put the real clock back before
  // the fixture is destroyed.
  void SetUp() override {
    settings().monotonicSeconds = [this] { return monotonic_; };
  }
  void TearDown() override { settings().monotonicSeconds = bootSeconds; }

  // A tick `elapsed` seconds into the test whose wall clock reads kNow + wall.
  Status tickAt(double elapsed, double wall) {
    // Elapsed time and wall time are separate arguments, so a test can move the wall clock while
    // the monotonic one runs on evenly.
    monotonic_ = 1000 + elapsed;
    return deliverTelemetry(tickOf(kNow + wall), state_, dir_, cloud_.post(), kNow + wall);
  }
  // Ticks at 0, 10, ... `ticks` - 1 ticks, wall clock right, the cloud unreachable.
  void outage(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      cloud_.script.push_back(down());
      // An ASSERT in a helper leaves the helper and not the test, so the test itself goes on after
      // a failure here.
      ASSERT_FALSE(tickAt(10.0 * i, 10.0 * i).ok());
    }
  }

  double monotonic_ = 1000;
};

TEST_F(DeliveryClockTest, OneTickAheadDropsNothingUnsent) {
  const double kHour = 3600;
  for (const double ahead : {25 * kHour, 40 * kDay}) {
    SCOPED_TRACE(ahead);
    // Each jump gets a directory of its own, so the counts of the second round do not include
    // records of the first.
    dir_ = tmp_.path + "/history-" + std::to_string(static_cast<int>(ahead));
    outage(6);
    cloud_.script = {down(), down()};
    // Measured by this tick's wall clock, the six earlier records are more than a day old, yet
    // they must not be dropped.
    ASSERT_FALSE(tickAt(60, 60 + ahead).ok());
    ASSERT_FALSE(tickAt(70, 70).ok());  // the clock is right again; the cloud still away
    // Six from the outage, the one with the wrong time and the one after it.
    EXPECT_EQ(backlogPending(dir_, kNow + 75), 8u);
    received();
    ASSERT_TRUE(tickAt(80, 80).ok());
    ASSERT_TRUE(tickAt(90, 90).ok());
    // Oldest first by their times, the wrong one among them; none dropped.
    EXPECT_THAT(received(), ElementsAre(80, 0, 10, 20, 30, 40, 50, 70, 60 + ahead, 90));
    // Per directory: six ticks of the outage, two more failures and the two that were delivered.
    EXPECT_EQ(readHistory(dir_, 0, 1e12).size(), 10u);
  }
}

// The three ticks after the jump are stamped 3570, 3560 and 3550 seconds before kNow. They were
// stored last, but they go out before 0, 10 and 20, because the order follows the stamped times.
TEST_F(DeliveryClockTest, AClockBackAnHourKeepsEverythingAndSendsItInTimeOrder) {
  outage(3);
  for (int i = 0; i < 3; ++i) {
    cloud_.script.push_back(down());
    ASSERT_FALSE(tickAt(30 + 10 * i, 30 + 10 * i - 3600).ok());
  }
  EXPECT_EQ(backlogPending(dir_, kNow + 60 - 3600), 6u);
  received();
  ASSERT_TRUE(tickAt(60, 60).ok());
  ASSERT_TRUE(tickAt(70, 70).ok());
  EXPECT_THAT(received(), ElementsAre(60, -3600 + 30, -3600 + 40, -3600 + 50, 0, 10, 20, 70));
  // Three ticks before the jump, three after it and two delivered ones.
  EXPECT_EQ(readHistory(dir_, 0, 1e12).size(), 8u);
}

TEST_F(DeliveryClockTest, RecordsStampedOverADayBackExpireBehindNewerOnes) {
  outage(2);
  // The clock two days back for one tick, then right again: that record's time says two days old,
  // and it waits behind records of today.
  cloud_.script = {down(), down()};
  ASSERT_FALSE(tickAt(20, 20 - 2 * kDay).ok());
  EXPECT_EQ(backlogPending(dir_, kNow + 25 - 2 * kDay), 3u);  // the clock still back: kept
  ASSERT_FALSE(tickAt(30, 30).ok());
  // Four records were stored, and one has gone: with the clock right again, the stamp from two
  // days back is past the limit, even though newer records were stored before it.
  EXPECT_EQ(backlogPending(dir_, kNow + 35), 3u);
  received();
  ASSERT_TRUE(tickAt(40, 40).ok());
  ASSERT_TRUE(tickAt(50, 50).ok());
  // Tick 40 goes alone after the failures; tick 50 then sends 0, 10 and 30, and the record with
  // the old stamp is never posted.
  EXPECT_THAT(received(), ElementsAre(40, 0, 10, 30, 50));
}

}  // namespace
}  // namespace quillon
