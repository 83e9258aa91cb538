// The line watch end to end: the real agent, paired with the development cloud, echoes the
// sandbox's responder standing in for the resolvers and the gateway, and shows its notifications
// to a service of the test's own on a private session bus. The responder falls silent as a line
// does; /api/outages and the desktop must tell it as the user sees it.
//
// Its ctest entry runs alone: the responder takes the sandbox's default route.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "history/events.h"
#include "history/latency_probes.h"
#include "notify/desktop_notifier.h"
#include "paired_agent.h"
#include "platform/clock.h"
#include "support/echo_responder.h"
#include "support/sandbox.h"
#include "support/session_bus.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPingGroupRange[] = "/proc/sys/net/ipv4/ping_group_range";
// The first tick comes before the prober has a window and pings once each: every host answers.
constexpr char kPingAnswers[] =
    "for host; do :; done\n"
    "echo \"64 bytes from $host: icmp_seq=1 ttl=57 time=1 ms\"\n";
// An event is reported once its seconds' echoes are answered or lost (2 s) and the rule decided.
constexpr auto kLineEventWait = 10s;
// The silences are told to the second: start and end within this of the responder's switches.
constexpr double kToleranceSeconds = 2;

// When the responder fell silent and when it answered again, Unix seconds.
struct Silence {
  double from = 0;
  double to = 0;
};

class LineWatchEndToEnd : public PairedAgentTest {
 protected:
  LineWatchEndToEnd() : PairedAgentTest(ToolPath::kFakesOnly) {}

  void SetUp() override {
    SKIP_OUTSIDE_SANDBOX();
    PairedAgentTest::SetUp();
    if (HasFatalFailure()) return;
    // The agent echoes through the datagram socket, as on a desktop; the setting is put back.
    std::getline(std::ifstream(kPingGroupRange), pingGroups_);
    ASSERT_TRUE(allowPingSockets(true).ok());
    auto responder = EchoResponder::start(behaviours(false, false));
    ASSERT_TRUE(responder.ok()) << responder.message();
    responder_ = std::move(*responder);
    bus_ = std::make_unique<PrivateSessionBus>();
    service_ = std::make_unique<RecordingNotificationService>(bus_->address());

    env_.addTool("ping", kPingAnswers);
    env_.env.erase("QUILLON_NO_LINE_WATCH");
    env_.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    // Checks that always pass: a lookup in the sandbox's hosts file, and the cloud's own 404 page
    // (no portal: not a 2xx with a body, no redirect). Any other outcome would be an event too.
    writeConfig({{"telemetry_interval_seconds", 5},
                 {"http_test_url", cloud_.url() + "/generate_204"},
                 {"dns_test_host", "localhost"}});
    startAgent();
  }

  void TearDown() override {
    // Before the responder and the bus go, which it would see as an outage.
    agent_.kill();
    if (!pingGroups_.empty()) std::ofstream(kPingGroupRange) << pingGroups_ << '\n';
  }

  // The resolvers and the gateway answer in a millisecond, or never.
  static std::vector<EchoBehaviour> behaviours(bool resolversSilent, bool gatewaySilent) {
    std::vector<EchoBehaviour> list;
    for (const LatencyProbe& probe : kLatencyProbes) {
      list.push_back({probe.host, 1, 0, resolversSilent ? 1.0 : 0.0});
    }
    list.push_back({kSandboxGateway, 1, 0, gatewaySilent ? 1.0 : 0.0});
    return list;
  }

  void answer(bool resolversSilent, bool gatewaySilent) {
    for (EchoBehaviour& b : behaviours(resolversSilent, gatewaySilent)) {
      Status set = responder_->setBehaviour(std::move(b));
      ASSERT_TRUE(set.ok()) << set.message();
    }
  }

  // Silences the resolvers (and the gateway, with `gatewayToo`) for exactly `rounds` of the
  // prober's rounds, one a second: from half a second after a round to half a second after the
  // last silent one.
  Silence silence(int rounds, bool gatewayToo) {
    const std::string first = kLatencyProbes[0].host;
    const size_t seen = responder_->record(first).size();
    EXPECT_TRUE(waitFor([&] { return responder_->record(first).size() > seen; }, 5s));
    std::this_thread::sleep_for(500ms);
    Silence s;
    s.from = unixNow();
    answer(true, gatewayToo);
    std::this_thread::sleep_for(std::chrono::seconds(rounds));
    s.to = unixNow();
    answer(false, false);
    return s;
  }

  // How many notifications with `summary` the service was given so far.
  size_t shown(const std::string& summary) {
    size_t n = 0;
    for (const NotifyCall& call : service_->calls()) n += call.summary == summary ? 1 : 0;
    return n;
  }

  std::vector<LineEvent> events() {
    return readLineEvents(env_.dataDir() + "/history", 0, unixNow() + 1);
  }

  std::unique_ptr<EchoResponder> responder_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<RecordingNotificationService> service_;
  std::string pingGroups_;  // the setting as it was; empty when not read
};

void expectWithin(double measured, double expected, const char* what) {
  EXPECT_LE(std::fabs(measured - expected), kToleranceSeconds)
      << what << ": " << fmt::format("{:.3f}", measured) << " against "
      << fmt::format("{:.3f}", expected);
}

void expectPeriod(const Json& period, const Silence& silence) {
  ASSERT_TRUE(period["end"].is_number()) << period.dump();
  EXPECT_EQ(period["ongoing"], false);
  const double start = period["start"];
  const double end = period["end"];
  expectWithin(start, silence.from, "start");
  expectWithin(end, silence.to, "end");
  EXPECT_EQ(start, std::floor(start));
  EXPECT_EQ(end, std::floor(end));
  EXPECT_EQ(period["duration"], end - start);
}

void expectLost(const NotifyCall& call, const std::string& cause) {
  EXPECT_EQ(call.appName, "Quillon");
  EXPECT_EQ(call.summary, "Connection lost");
  EXPECT_EQ(call.body, "Cause: " + cause);
  EXPECT_EQ(call.replacesId, 0u);
}

void expectBack(const NotifyCall& call, const NotifyCall& lost, const Json& outage) {
  EXPECT_EQ(call.appName, "Quillon");
  EXPECT_EQ(call.summary, "Connection back");
  const double seconds = static_cast<double>(outage["end"]) - static_cast<double>(outage["start"]);
  EXPECT_EQ(call.body,
            fmt::format("Down {} ({})", durationText(seconds), outage["cause"].get<std::string>()));
  EXPECT_EQ(call.replacesId, lost.id);
}

TEST_F(LineWatchEndToEnd, OutagesCarryTheirCauseAndAreNotifiedOnceBlipsAreOnlyListed) {
  // The watch runs once the gateway, found from the routes, is echoed too.
  ASSERT_TRUE(
      waitFor([&] { return responder_->record(kSandboxGateway).size() >= 2; }, kLineEventWait))
      << env_.agentLog();

  // The gateway answers, the resolvers do not.
  const Silence internet = silence(4, false);
  ASSERT_TRUE(waitFor([&] { return service_->calls().size() >= 2; }, kLineEventWait))
      << env_.agentLog();
  // The gateway silent too.
  const Silence gateway = silence(4, true);
  ASSERT_TRUE(waitFor([&] { return service_->calls().size() >= 4; }, kLineEventWait))
      << env_.agentLog();

  // Once a minute is over the watch weighs its lost echoes for "degraded" against the seconds of
  // it the agent ran: the blip's minute must still be open when /api/outages answers.
  if (const double inMinute = std::fmod(unixNow(), 60); inMinute > 40) {
    std::this_thread::sleep_for(std::chrono::duration<double>(61 - inMinute));
  }
  const Silence blip = silence(2, false);
  ASSERT_TRUE(waitFor(
      [&] {
        for (const LineEvent& e : events()) {
          if (e.kind == LineEventKind::kBlip && e.end) return true;
        }
        return false;
      },
      kLineEventWait))
      << env_.agentLog();

  const std::string url = std::string(kControlUrl) + "/api/outages?range=1h";
  const Result<HttpReply> foreign = httpGet(url, {{"Host", "evil.example:8766"}});
  ASSERT_TRUE(foreign.ok()) << foreign.message();
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "host denied\n");
  const Result<HttpReply> reply = httpGet(url);
  ASSERT_TRUE(reply.ok()) << reply.message();
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json listed = Json::parse(reply->body);
  ASSERT_EQ(std::floor(static_cast<double>(listed["to"]) / 60), std::floor(blip.from / 60))
      << "the blip's minute closed before the answer: its verdict depends on the load";

  const Json& outages = listed["outages"];
  ASSERT_EQ(outages.size(), 2u) << reply->body;
  EXPECT_EQ(outages[0]["cause"], "internet unreachable");
  expectPeriod(outages[0], internet);
  EXPECT_EQ(outages[1]["cause"], "gateway unreachable");
  expectPeriod(outages[1], gateway);
  ASSERT_EQ(listed["blips"].size(), 1u) << reply->body;
  expectPeriod(listed["blips"][0], blip);
  EXPECT_EQ(listed["blips"][0].size(), 4u) << "a blip has no cause";
  for (const char* none : {"dns_failing", "degraded", "asleep"}) {
    EXPECT_EQ(listed[none], Json::array()) << none;
  }

  // One "lost" and one "back" for each outage, the second replacing the first; none for the blip.
  const std::vector<NotifyCall> calls = service_->calls();
  ASSERT_EQ(calls.size(), 4u);
  expectLost(calls[0], "internet unreachable");
  expectBack(calls[1], calls[0], outages[0]);
  expectLost(calls[2], "gateway unreachable");
  expectBack(calls[3], calls[2], outages[1]);
}

// The agent stopped in an outage (the Control Center's Stop; quitting does the same) keeps the
// outage, ended where its watch stopped, and does not tell the desktop the connection is back: the
// next outage's "Connection lost" takes the place of the first.
TEST_F(LineWatchEndToEnd, StoppingInAnOutageIsNoRecovery) {
  ASSERT_TRUE(
      waitFor([&] { return responder_->record(kSandboxGateway).size() >= 2; }, kLineEventWait))
      << env_.agentLog();
  const double silentFrom = unixNow();
  answer(true, false);
  ASSERT_TRUE(waitFor([&] { return service_->calls().size() >= 1; }, kLineEventWait))
      << env_.agentLog();
  const Result<HttpReply> stopped = httpPost(std::string(kControlUrl) + "/api/stop", "");
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  ASSERT_EQ(stopped->status, 200) << stopped->body;
  const double stoppedAt = unixNow();
  const Result<HttpReply> started = httpPost(std::string(kControlUrl) + "/api/start", "");
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_EQ(started->status, 200) << started->body;
  // Still silent: the new watch finds an outage of its own.
  ASSERT_TRUE(waitFor([&] { return shown("Connection lost") >= 2; }, kLineEventWait))
      << env_.agentLog();
  const double answeredFrom = unixNow();
  answer(false, false);
  ASSERT_TRUE(waitFor([&] { return shown("Connection back") >= 1; }, kLineEventWait))
      << env_.agentLog();

  const Result<HttpReply> reply = httpGet(std::string(kControlUrl) + "/api/outages?range=1h");
  ASSERT_TRUE(reply.ok()) << reply.message();
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json listed = Json::parse(reply->body);
  const Json& outages = listed["outages"];
  ASSERT_EQ(outages.size(), 2u) << reply->body;
  for (const Json& outage : outages) {
    EXPECT_EQ(outage["cause"], "internet unreachable");
    EXPECT_EQ(outage["ongoing"], false);
  }
  expectWithin(outages[0]["start"], silentFrom, "start");
  // Ended after the last second the watch was given: the echoes of the seconds just before the
  // stop were still waiting for their answers (2 s) and go untold.
  const double cut = outages[0]["end"];
  EXPECT_LE(cut, stoppedAt + 1) << reply->body;
  EXPECT_GE(cut, stoppedAt - 4) << reply->body;
  EXPECT_LE(cut, static_cast<double>(outages[1]["start"])) << reply->body;
  expectPeriod(outages[1], {stoppedAt, answeredFrom});
  for (const char* none : {"blips", "dns_failing", "degraded", "asleep"}) {
    EXPECT_EQ(listed[none], Json::array()) << none;
  }

  const std::vector<NotifyCall> calls = service_->calls();
  ASSERT_EQ(calls.size(), 3u);
  expectLost(calls[0], "internet unreachable");
  EXPECT_EQ(calls[1].summary, "Connection lost");
  EXPECT_EQ(calls[1].body, "Cause: internet unreachable");
  EXPECT_EQ(calls[1].replacesId, calls[0].id);
  expectBack(calls[2], calls[1], outages[1]);
}

}  // namespace
}  // namespace quillon::testing
