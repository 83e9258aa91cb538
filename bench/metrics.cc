// One metrics scrape's cost at 4 echo targets, every family filled: the CPU time of gathering the
// figures (the /proc reads included) and writing the reply, in each format, and the reply's size;
// then GET /metrics through the real Control Center on loopback.
//
//   bench_metrics [SCRAPES]   times SCRAPES scrapes per format (default 2000), prints medians
#include "gui_other/metrics.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui_other/control_server.h"
#include "measure/last_figures.h"
#include "platform/http_client.h"

namespace {

constexpr double kTargetCpuMicros = 1000;
constexpr size_t kTargetReplyBytes = 16 * 1024;
constexpr int kRequests = 200;

double cpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

quillon::EchoTargetState target(std::string address, quillon::EchoTargetKind kind) {
  quillon::EchoTargetState state;
  state.target = {std::move(address), kind};
  state.window = {.sent = 10,
                  .answered = 9,
                  .late = 0,
                  .minMs = 9.871,
                  .medianMs = 12.402,
                  .meanMs = 13.118,
                  .p95Ms = 21.977,
                  .maxMs = 24.03,
                  .jitterMs = 2.417,
                  .longestLossRun = 1};
  state.sentTotal = 123456;
  state.answeredTotal = 122987;
  return state;
}

// The line watch as it will look with a gateway and three resolvers, during an outage.
quillon::MetricsSources sources() {
  quillon::MetricsSources sources;
  sources.echoes = [] {
    quillon::EchoSnapshot snapshot;
    snapshot.targets = {target("192.168.178.1", quillon::EchoTargetKind::kGateway),
                        target("1.1.1.1", quillon::EchoTargetKind::kResolver),
                        target("8.8.8.8", quillon::EchoTargetKind::kResolver),
                        target("9.9.9.9", quillon::EchoTargetKind::kResolver)};
    snapshot.line = snapshot.targets[1].window;
    return std::optional<quillon::EchoSnapshot>(snapshot);
  };
  sources.line = [] {
    return std::optional<quillon::LineFigures>(
        quillon::LineFigures{.outages = 17,
                             .blips = 240,
                             .outageSeconds = 5123.5,
                             .inOutage = true,
                             .cause = "gateway unreachable"});
  };
  return sources;
}

}  // namespace

int main(int argc, char** argv) {
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (scrapes < 1) {
    std::fprintf(stderr, "usage: bench_metrics [SCRAPES]\n");
    return 2;
  }
  quillon::publishTelemetryFigures({.ts = 1765000000.123,
                                    .online = true,
                                    .dnsOk = true,
                                    .dnsMs = 14.21,
                                    .httpOk = true,
                                    .httpMs = 88.734,
                                    .trafficOk = true,
                                    .bytesSent = 48123456789,
                                    .bytesReceived = 912345678901});
  for (int i = 0; i < 1234; ++i) quillon::countUpload(i % 100 != 0);
  // This process ran no speed test: a result of the agent's shape stands in for it.
  const auto speed = std::make_shared<const quillon::Json>(quillon::Json{{"ts", 1765000000},
                                                                         {"down_mbps", 247.31},
                                                                         {"up_mbps", 41.82},
                                                                         {"ping_ms", 11.4},
                                                                         {"mode", "auto"},
                                                                         {"error", ""}});
  const quillon::MetricsSources seeded = sources();

  for (quillon::MetricsFormat format :
       {quillon::MetricsFormat::kText, quillon::MetricsFormat::kOpenMetrics}) {
    std::vector<double> cpu;
    size_t bytes = 0;
    for (int i = 0; i < scrapes; ++i) {
      const double start = cpuMicros();
      quillon::MetricsInput input = quillon::gatherMetrics(seeded);
      input.speed = speed;
      const std::string reply = quillon::writeMetrics(input, format);
      cpu.push_back(cpuMicros() - start);
      bytes = reply.size();
    }
    std::printf(
        "%s: CPU per scrape median %.1f us, p99 %.1f us (target < %.0f us); reply %zu bytes "
        "(target < %zu)\n",
        format == quillon::MetricsFormat::kText ? "text 0.0.4" : "OpenMetrics 1.0.0",
        percentile(cpu, 0.5), percentile(cpu, 0.99), kTargetCpuMicros, bytes, kTargetReplyBytes);
  }

  auto listener = quillon::Listener::bind("127.0.0.1", 0);
  if (!listener.ok()) {
    std::fprintf(stderr, "bind: %s\n", listener.message().c_str());
    return 1;
  }
  const int port = listener->port();
  auto control = quillon::startControlServer(std::move(*listener), seeded);
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    quillon::HttpCall call;
    call.method = "GET";
    call.url = fmt::format("http://127.0.0.1:{}/metrics", port);
    call.headers = {{"Host", "127.0.0.1:8766"}};
    call.timeout = std::chrono::seconds(10);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = quillon::httpCall(call);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!reply.ok() || reply->status != 200) {
      std::fprintf(stderr, "GET /metrics failed\n");
      return 1;
    }
    bytes = reply->body.size();
  }
  std::printf(
      "GET /metrics on loopback: median %.2f ms, max %.2f ms over %d requests, reply %zu "
      "bytes\n",
      percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), kRequests, bytes);
  control.reset();
  return 0;
}
