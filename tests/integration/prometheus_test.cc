// A real Prometheus server, on the packaged scrape configuration and alert rules, scraping the
// agent's /metrics: first the real agent process (its own figures: up from its telemetry pings,
// build, pairing, uploads), then a Control Center in this process whose line-watch sources are
// seeded (per target loss, an outage and its cause, and the alert rule that carries it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gui_other/control_server.h"
#include "paired_agent.h"
#include "process/identity.h"
#include "prometheus_process.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

// Several scrapes at 1 s, and the agent's first telemetry tick, fit in it.
constexpr auto kScrapeWait = 30s;
constexpr char kInterval[] = "1s";

// 1.1.1.1 answers in 10 ms; everything else is lost. Shell built-ins only.
constexpr char kPingOne[] =
    "for host; do :; done\n"
    "case \"$host\" in\n"
    "  1.1.1.1) echo '64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=10 ms' ;;\n"
    "  *) echo '1 packets transmitted, 0 received, 100% packet loss, time 0ms'; exit 1 ;;\n"
    "esac\n";

// The first sample of `promql` once Prometheus has one: its labels and value text; a null
// element when none came in time.
Json firstSample(const PrometheusProcess& prometheus, const std::string& promql) {
  Json sample;
  waitFor(
      [&] {
        const Result<Json> result = prometheus.query(promql);
        if (!result.ok() || result->empty()) return false;
        sample = (*result)[0];
        return true;
      },
      kScrapeWait);
  EXPECT_FALSE(sample.is_null()) << promql << " never answered; prometheus said:\n"
                                 << prometheus.output();
  return sample;
}

std::string valueOf(const Json& sample) {
  return sample.is_null() ? "<none>" : sample["value"][1].get<std::string>();
}

std::string labelOf(const Json& sample, const std::string& name) {
  return sample.is_null() ? "<none>" : sample["metric"].value(name, "<none>");
}

class PrometheusScrapesTheAgent : public PairedAgentTest {
 protected:
  PrometheusScrapesTheAgent() : PairedAgentTest(ToolPath::kFakesOnly) {}

  void SetUp() override {
    if (!PrometheusProcess::installed()) {
      GTEST_SKIP() << "prometheus is not installed (scripts/bootstrap installs it)";
    }
    PairedAgentTest::SetUp();
  }
};

TEST_F(PrometheusScrapesTheAgent, QueriesGiveTheAgentsFigures) {
  env_.addTool("ping", kPingOne);
  writeConfig({{"telemetry_interval_seconds", 5}});
  startAgent();
  PrometheusProcess prometheus;
  const Status started = prometheus.start(PrometheusProcess::packagedConfig(kInterval));
  ASSERT_TRUE(started.ok()) << started.message();

  EXPECT_EQ(valueOf(firstSample(prometheus, R"(up{job="quillon"} == 1)")), "1");
  const Json up = firstSample(prometheus, R"(quillon_up{job="quillon"})");
  EXPECT_EQ(valueOf(up), "1") << env_.agentLog();
  EXPECT_EQ(labelOf(up, "instance"), "127.0.0.1:8766");
  const Json build = firstSample(prometheus, "quillon_build_info");
  EXPECT_EQ(labelOf(build, "version"), kVersion);
  EXPECT_EQ(labelOf(build, "arch"), kBuildArch);
  EXPECT_EQ(valueOf(firstSample(prometheus, "quillon_paired")), "1");
  EXPECT_NE(
      valueOf(firstSample(prometheus, R"(quillon_cloud_uploads_total{result="success"} > 0)")),
      "<none>");
  EXPECT_NE(valueOf(firstSample(prometheus, "process_open_fds > 0")), "<none>");
  // The agent has no line watch yet in this build: its families are absent, not zero.
  const Result<Json> echoes = prometheus.query(R"({__name__=~"quillon_echo_.*"})");
  ASSERT_TRUE(echoes.ok()) << echoes.message();
  EXPECT_TRUE(echoes->empty()) << echoes->dump();
}

EchoTargetState target(std::string address, EchoTargetKind kind, uint32_t sent, uint32_t answered,
                       uint64_t sentTotal) {
  EchoTargetState state;
  state.target = {std::move(address), kind};
  state.window.sent = sent;
  state.window.answered = answered;
  state.sentTotal = sentTotal;
  state.answeredTotal = sentTotal - (sent - answered);
  return state;
}

// The line watch's figures as the agent will hand them to the Control Center.
MetricsSources seededSources() {
  MetricsSources sources;
  sources.echoes = [] {
    EchoSnapshot snapshot;
    snapshot.targets = {target("9.9.9.9", EchoTargetKind::kResolver, 20, 15, 400),
                        target("192.168.1.1", EchoTargetKind::kGateway, 20, 20, 400)};
    snapshot.line.sent = 40;
    snapshot.line.answered = 35;
    return std::optional<EchoSnapshot>(snapshot);
  };
  sources.line = [] {
    LineFigures line;
    line.outages = 1;
    line.outageSeconds = 42;
    line.inOutage = true;
    line.cause = "gateway unreachable";
    return std::optional<LineFigures>(line);
  };
  return sources;
}

TEST(PrometheusScrapesTheLineWatch, TargetsLossAndTheOutageCause) {
  if (!PrometheusProcess::installed()) {
    GTEST_SKIP() << "prometheus is not installed (scripts/bootstrap installs it)";
  }
  auto listener = Listener::bind("127.0.0.1", 8766);
  ASSERT_TRUE(listener.ok()) << listener.message();
  const std::unique_ptr<ControlServer> control =
      startControlServer(std::move(*listener), seededSources());
  PrometheusProcess prometheus;
  const Status started = prometheus.start(PrometheusProcess::packagedConfig(kInterval));
  ASSERT_TRUE(started.ok()) << started.message();

  EXPECT_EQ(valueOf(firstSample(prometheus, R"(quillon_up{job="quillon"})")), "0");
  const Json loss =
      firstSample(prometheus, R"(quillon_echo_loss_ratio{job="quillon", target="9.9.9.9"})");
  EXPECT_EQ(valueOf(loss), "0.25");
  EXPECT_EQ(labelOf(loss, "kind"), "resolver");
  EXPECT_EQ(valueOf(firstSample(prometheus, R"(quillon_echo_loss_ratio{target="192.168.1.1"})")),
            "0");
  EXPECT_EQ(valueOf(firstSample(prometheus, R"(quillon_echo_sent_total{target="9.9.9.9"})")),
            "400");
  EXPECT_EQ(valueOf(firstSample(prometheus, "quillon_line_loss_ratio")), "0.125");
  EXPECT_EQ(valueOf(firstSample(prometheus, "quillon_outage_seconds_total")), "42");
  // The packaged rules see the outage at once; it fires only after a minute.
  const Json alert = firstSample(prometheus, R"(ALERTS{alertname="QuillonLineDown"})");
  EXPECT_EQ(labelOf(alert, "cause"), "gateway unreachable");
  EXPECT_EQ(labelOf(alert, "alertstate"), "pending");
}

}  // namespace
}  // namespace quillon::testing
