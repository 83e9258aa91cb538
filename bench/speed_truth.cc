// How true the speed test's figures are: the agent's speedTest against the paced HTTPS stand-in
// for the speed-test service (tools/speedstand, under a throw-away authority only this process
// trusts), at known rates R and delays D before each reply's first byte (standing in for the
// round trip). Prints figure / R for both directions and the data each test moved, counted at the
// stand-in, and first the stand-in's unpaced ceiling on this machine: rows above it measure the
// machine, not the method. Target: every ratio between 0.90 and 1.10.
//
// Then latency under load: the stand-in's bottleneck queue delays the test's small requests by Q
// while a transfer fills it, at R = 100 and 500 Mbit/s, D = 20 ms and Q = 0, 50 and 200 ms. Prints
// the idle and loaded latencies, the increase against Q and the grade. Target: idle within 2 ms
// of D, the increase within 10 % of Q or 5 ms, whichever is more.
//
//   bench_speed_truth [R] [figures|latency]    only the rows of rate R, only one table, when
//                                              given (run it through bench/speed_truth, which
//                                              puts it inside tests/sandbox)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "measure/speed.h"
#include "platform/http_client.h"
#include "process/paths.h"
#include "process/settings.h"
#include "speedstand/speedstand.h"

namespace {

namespace ss = quillon::speedstand;
using std::chrono::milliseconds;

constexpr double kRates[] = {20, 100, 500, 2000};
constexpr int kDelaysMs[] = {0, 20, 50};
constexpr double kLow = 0.90;
constexpr double kHigh = 1.10;
constexpr uint64_t kCeilingBytes = 200'000'000;
constexpr double kLatencyRates[] = {100, 500};
constexpr int kQueuesMs[] = {0, 50, 200};
constexpr int kLatencyDelayMs = 20;
constexpr double kIdleSlackMs = 2;
constexpr double kQueueShare = 0.10;
constexpr double kQueueSlackMs = 5;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Unpaced download and upload of kCeilingBytes through the agent's HTTP client, in Mbit/s, timed
// as the speed test times them (the connection is already open).
void printCeiling(const std::string& base) {
  quillon::HttpCall warm;
  warm.url = base + "/__down?bytes=1";
  static_cast<void>(quillon::httpCall(warm));

  quillon::HttpCall down;
  down.url = base + "/__down?bytes=" + std::to_string(kCeilingBytes);
  down.keepBody = false;
  const auto got = quillon::httpCall(down);
  const std::string block(2'000'000, 'u');
  quillon::HttpCall up;
  up.method = "POST";
  up.url = base + "/__up";
  up.repeatedBlock = &block;
  up.repeatedBodyBytes = kCeilingBytes;
  up.keepBody = false;
  const auto sent = quillon::httpCall(up);
  if (!got.ok() || !sent.ok()) {
    std::printf("unpaced ceiling: failed: %s\n",
                (!got.ok() ? got.message() : sent.message()).c_str());
    return;
  }
  const auto& t = got->timing;
  const double downMbps = static_cast<double>(got->bodyBytes - t.firstBodyBytes) * 8 /
                          seconds(t.bodyEnded - t.bodyStarted) / 1e6;
  const double upMbps = static_cast<double>(kCeilingBytes) * 8 /
                        seconds(sent->timing.replyStarted - sent->timing.requestSent) / 1e6;
  std::printf("stand-in unpaced ceiling: download %.0f Mbit/s, upload %.0f Mbit/s (%.0f MB each)\n",
              downMbps, upMbps, kCeilingBytes / 1e6);
}

// Speed tests at every rate and delay; true when every ratio met the target.
bool figuresTable(ss::StandIn& standIn, double only) {
  printCeiling(standIn.baseURL());

  std::printf("%8s %6s %8s %8s %9s %9s %9s %8s\n", "R Mbit/s", "D ms", "down/R", "up/R", "MB down",
              "MB up", "MB total", "seconds");
  bool figuresMet = true;
  for (const double rate : kRates) {
    if (only > 0 && rate != only) continue;
    for (const int delay : kDelaysMs) {
      ss::Behaviour behaviour;
      behaviour.mbps = rate;
      behaviour.firstByteDelay = milliseconds(delay);
      standIn.setBehaviour(behaviour);
      const uint64_t sent0 = standIn.bytesSent();
      const uint64_t received0 = standIn.bytesReceived();
      const auto start = std::chrono::steady_clock::now();
      const quillon::Json result = quillon::speedTest("manual");
      const double took = seconds(std::chrono::steady_clock::now() - start);
      const double down = static_cast<double>(standIn.bytesSent() - sent0) / 1e6;
      const double up = static_cast<double>(standIn.bytesReceived() - received0) / 1e6;
      const auto ratio = [&](const char* key) {
        return result[key].is_number() ? result[key].get<double>() / rate : -1.0;
      };
      const double downRatio = ratio("down_mbps");
      const double upRatio = ratio("up_mbps");
      std::printf("%8.0f %6d %8.3f %8.3f %9.1f %9.1f %9.1f %8.1f%s%s\n", rate, delay, downRatio,
                  upRatio, down, up, down + up, took,
                  result["error"].get<std::string>().empty() ? "" : "  error: ",
                  result["error"].get<std::string>().c_str());
      for (const double r : {downRatio, upRatio}) {
        figuresMet = figuresMet && r >= kLow && r <= kHigh;
      }
    }
  }
  std::printf("target: every ratio within %.2f-%.2f: %s\n", kLow, kHigh,
              figuresMet ? "met" : "NOT met");
  return figuresMet;
}

// Speed tests against the queue; true when every row met the target.
bool latencyTable(ss::StandIn& standIn, double only) {
  std::printf("\nlatency under load, D = %d ms before each reply\n", kLatencyDelayMs);
  std::printf("%8s %5s %8s %9s %9s %9s %9s %6s %s\n", "R Mbit/s", "Q ms", "idle ms", "down ms",
              "up ms", "increase", "inc - Q", "grade", "");
  bool met = true;
  for (const double rate : kLatencyRates) {
    if (only > 0 && rate != only) continue;
    for (const int queue : kQueuesMs) {
      ss::Behaviour behaviour;
      behaviour.mbps = rate;
      behaviour.firstByteDelay = milliseconds(kLatencyDelayMs);
      behaviour.queueDelay = milliseconds(queue);
      standIn.setBehaviour(behaviour);
      const quillon::Json result = quillon::speedTest("manual");
      const auto kept = quillon::lastLocalSpeedResult();
      const auto number = [&](const char* key) {
        return (*kept)[key].is_number() ? (*kept)[key].get<double>() : NAN;
      };
      const double idle = number("idle_ms");
      const double increase = number("latency_increase_ms");
      const bool rowMet =
          std::fabs(idle - kLatencyDelayMs) <= kIdleSlackMs &&
          std::fabs(increase - queue) <= std::max(kQueueShare * queue, kQueueSlackMs);
      met = met && rowMet;
      const std::string error = result["error"].get<std::string>();
      std::printf("%8.0f %5d %8.1f %9.1f %9.1f %9.1f %+9.1f %6s %s%s%s\n", rate, queue, idle,
                  number("loaded_down_ms"), number("loaded_up_ms"), increase, increase - queue,
                  (*kept)["grade"].is_string() ? (*kept)["grade"].get<std::string>().c_str() : "-",
                  rowMet ? "" : "NOT met", error.empty() ? "" : "  error: ", error.c_str());
    }
  }
  std::printf("target: idle within %.0f ms of D, increase within %.0f %% of Q or %.0f ms: %s\n",
              kIdleSlackMs, kQueueShare * 100, kQueueSlackMs, met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  double only = 0;
  bool figures = true;
  bool latency = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "figures") == 0) {
      latency = false;
    } else if (std::strcmp(argv[i], "latency") == 0) {
      figures = false;
    } else {
      only = std::atof(argv[i]);
    }
  }
  const quillon::Result<ss::TestCA> ca = ss::makeTestCA();
  if (!ca.ok()) {
    std::fprintf(stderr, "%s\n", ca.message().c_str());
    return 1;
  }
  char trust[] = "/tmp/quillon-speed-ca-XXXXXX";
  const int fd = mkstemp(trust);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  std::ofstream(trust) << ca->caCert;
  quillon::setHttpTrustFile(trust);
  // Each test keeps its result in the history: in a data directory of the benchmark's own.
  char data[] = "/tmp/quillon-speed-data-XXXXXX";
  if (mkdtemp(data) == nullptr || setenv("QUILLON_APP_DATA", data, 1) != 0 ||
      !quillon::initPaths().ok()) {
    std::perror("data directory");
    return 1;
  }

  auto standIn = ss::StandIn::start(*ca, ss::Behaviour());
  if (!standIn.ok()) {
    std::fprintf(stderr, "%s\n", standIn.message().c_str());
    return 1;
  }
  quillon::settings().speedTestBase = (*standIn)->baseURL();
  bool met = true;
  if (figures) met = figuresTable(**standIn, only);
  if (latency) met = latencyTable(**standIn, only) && met;
  unlink(trust);
  std::filesystem::remove_all(data);
  return met ? 0 : 1;
}
