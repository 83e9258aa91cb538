// Telemetry end to end: the real agent builds its records from fake `ping` and `nmcli` tools and
// local test targets, posts them to the development cloud, and reports each outcome in its status
// and its log.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "paired_agent.h"
#include "support/text.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

// The first upload goes out at start; later ones every telemetry interval (5 s at least).
constexpr auto kFirstUploadWait = 15s;
constexpr auto kNextUploadWait = 20s;

// 1.1.1.1 answers in 10 ms, 8.8.8.8 in 20 ms, everything else is lost. Shell built-ins only.
constexpr char kPingTwoOfThree[] =
    "for host; do :; done\n"
    "case \"$host\" in\n"
    "  1.1.1.1) echo '64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=10 ms' ;;\n"
    "  8.8.8.8) echo '64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=20 ms' ;;\n"
    "  *) echo '1 packets transmitted, 0 received, 100% packet loss, time 0ms'; exit 1 ;;\n"
    "esac\n";
constexpr char kPingNothing[] =
    "echo 'ping: connect: Network is unreachable'\n"
    "exit 2\n";
constexpr char kNmcliHome[] = "echo 'yes:Home:70:270 Mbit/s:36:wlp2s0'\n";

// Whether the log holds a line "YYYY/MM/DD hh:mm:ss <message>".
bool logged(const std::string& log, const std::string& message) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 20 && hasShape(line.substr(0, 20), "9999/99/99 99:99:99 ") &&
        line.substr(20) == message) {
      return true;
    }
  }
  return false;
}

// A paired agent on a development cloud, with its own probe targets inside the test network.
// Fakes only on PATH: a real nmcli or ping on the machine must never answer for the fakes.
class TelemetryRoundTrip : public PairedAgentTest {
 protected:
  TelemetryRoundTrip() : PairedAgentTest(ToolPath::kFakesOnly) {}

  void writeProbeConfig(const std::string& httpTestURL, const std::string& dnsTestHost) {
    writeConfig({{"telemetry_interval_seconds", 5},
                 {"http_test_url", httpTestURL},
                 {"dns_test_host", dnsTestHost}});
  }

  // Waits until the cloud holds `count` telemetry records; yields the newest.
  Json waitForRecord(size_t count, std::chrono::milliseconds timeout) {
    Json records;
    const bool arrived = waitFor(
        [&] {
          records = device()["telemetry"];
          return records.size() >= count;
        },
        timeout);
    EXPECT_TRUE(arrived) << "records so far: " << records.dump() << "\nagent log:\n"
                         << env_.agentLog();
    return arrived ? records.back()["record"] : Json::object();
  }

  // The Control Center's view of the status record.
  Json status() {
    Result<HttpReply> reply = httpGet(std::string(kControlUrl) + "/api/status");
    if (!reply.ok() || reply->status != 200) return Json::object();
    Result<Json> parsed = parseJSON(reply->body);
    return parsed.ok() ? *parsed : Json::object();
  }

  // Waits until the status satisfies `check`; yields the last status seen.
  Json waitForStatus(const std::function<bool(const Json&)>& check,
                     std::chrono::milliseconds timeout) {
    Json seen;
    const bool reached = waitFor(
        [&] {
          seen = status();
          return check(seen);
        },
        timeout);
    EXPECT_TRUE(reached) << "status: " << seen.dump() << "\nagent log:\n" << env_.agentLog();
    return seen;
  }
};

TEST_F(TelemetryRoundTrip, RecordsReachTheCloudAndEveryOutcomeIsReported) {
  env_.addTool("ping", kPingTwoOfThree);
  env_.addTool("nmcli", kNmcliHome);
  // The cloud's own 404 page answers the HTTP check: any status counts.
  writeProbeConfig(cloud_.url() + "/generate_204", "localhost");
  // Live speed tests: the first runs on the first job poll, after the first record was built.
  Status live = cloud_.control("/devcloud/speed-settings",
                               {{"token", token_}, {"settings", {{"speed_live", true}}}});
  ASSERT_TRUE(live.ok()) << live.message();
  startAgent();

  Json record = waitForRecord(1, kFirstUploadWait);
  ASSERT_TRUE(record.is_object());
  Json& sample = record["sample"];
  EXPECT_TRUE(sample["ts"].is_number_float());
  EXPECT_TRUE(sample["dns_ms"].is_number());
  EXPECT_TRUE(sample["http_ms"].is_number());
  EXPECT_TRUE(sample["total_up"].is_number_unsigned());
  EXPECT_TRUE(sample["total_down"].is_number_unsigned());
  for (const char* measured : {"ts", "dns_ms", "http_ms", "total_up", "total_down"}) {
    sample.erase(measured);
  }
  EXPECT_EQ(sample,
            Json::parse(R"({"online":true,"latency":15,"loss":33.333333333333336,"signal":70,)"
                        R"("dns_ok":true,"http_ok":true,"bw_up":0,"bw_down":0,"probes":[)"
                        R"({"host":"1.1.1.1","label":"Cloudflare","ok":true,"latency":10},)"
                        R"({"host":"8.8.8.8","label":"Google DNS","ok":true,"latency":20},)"
                        R"({"host":"9.9.9.9","label":"Quad9","ok":false,"latency":null}]})"));
  EXPECT_EQ(record["wifi"],
            Json::parse(R"({"connected":true,"ssid":"Home","signal":70,"signal_dbm":-65,)"
                        R"("rx_rate":"270 Mbit/s","channel":"36","interface":"wlp2s0"})"));
  EXPECT_EQ(record["worldmap"], Json::parse(R"({"targets":[],"last_scan":0})"));
  EXPECT_TRUE(record["speed"].is_null());
  EXPECT_EQ(record["agent"]["version"], "30.0.0");
  EXPECT_EQ(record["agent"]["family"], "direct-executable");
  EXPECT_TRUE(record["agent"]["hostname"].is_string());
  EXPECT_TRUE(record["platform"].is_string());
  EXPECT_NE(record["platform"], "");
  EXPECT_EQ(record.size(), 6u);

  const Json ok = waitForStatus(
      [](const Json& s) { return s.value("cloud_ok", false) && s.value("last_upload", "") != ""; },
      5s);
  const std::string firstUpload = ok.value("last_upload", "");
  EXPECT_TRUE(isRFC3339Seconds(firstUpload)) << firstUpload;
  EXPECT_EQ(ok["last_error"], "");
  EXPECT_TRUE(logged(env_.agentLog(), "upload OK")) << env_.agentLog();

  // The next upload fails: the flag drops, the error is kept, the last upload time stays.
  Status armed =
      cloud_.control("/devcloud/failures",
                     {{"endpoint", "ingest"}, {"status", 500}, {"count", 1}, {"body", "boom"}});
  ASSERT_TRUE(armed.ok()) << armed.message();
  const Json failed =
      waitForStatus([](const Json& s) { return !s.value("cloud_ok", true); }, kNextUploadWait);
  EXPECT_EQ(failed["last_error"], "HTTP 500: boom");
  EXPECT_EQ(failed["last_upload"], firstUpload);
  EXPECT_TRUE(logged(env_.agentLog(), "upload failed: HTTP 500: boom")) << env_.agentLog();

  // The one after succeeds again and clears the error; it carries the live speed test, which
  // failed (the public speed service is out of reach here) but ended.
  const Json again =
      waitForStatus([](const Json& s) { return s.value("cloud_ok", false); }, kNextUploadWait);
  EXPECT_EQ(again["last_error"], "");
  EXPECT_TRUE(isRFC3339Seconds(again.value("last_upload", "")));
  record = waitForRecord(2, 5s);
  const Json& speed = record["speed"];
  ASSERT_TRUE(speed.is_object()) << record.dump();
  EXPECT_EQ(speed["mode"], "auto");
  EXPECT_EQ(speed["ping_ms"], 10);
  EXPECT_TRUE(speed["down_mbps"].is_null());
  EXPECT_TRUE(speed["up_mbps"].is_null());
  EXPECT_NE(speed["error"], "");
  EXPECT_EQ(speed.size(), 6u);
}

TEST_F(TelemetryRoundTrip, NoNetworkAtAll) {
  env_.addTool("ping", kPingNothing);  // and no nmcli at all
  writeProbeConfig("http://127.0.0.1:9/generate_204", "no-such-host.invalid");
  startAgent();

  const Json record = waitForRecord(1, kFirstUploadWait);
  const Json& sample = record["sample"];
  EXPECT_EQ(sample["online"], false);
  EXPECT_TRUE(sample["latency"].is_null());
  EXPECT_EQ(sample["loss"], 100);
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
  EXPECT_EQ(record["wifi"], Json::parse(R"({"connected":false,"interface":"unknown"})"));
}

}  // namespace
}  // namespace quillon::testing
