// The network history's costs: CPU per appended record, the latency of GET /api/history over 30
// days of 10-second records (259,200) through the real Control Center on loopback, and the size of
// those 30 days on disk.
//
//   bench_history [APPENDS]   times APPENDS appends one by one (default 10000), prints medians
//
// Works in a temporary data directory that it removes at the end.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui_other/control_server.h"
#include "history/query.h"
#include "history/store.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "process/config.h"
#include "process/log.h"
#include "process/paths.h"

namespace {

namespace fs = std::filesystem;
using quillon::HistoryRecord;

constexpr double kTargetAppendMicros = 50;
constexpr double kTargetQueryMs = 50;
constexpr double kTargetDiskMiB = 32;
constexpr int kRecordsIn30Days = 30 * 8640;
constexpr double kInterval = 10;
constexpr int kQueries = 20;

double cpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A realistic record: three answering probes, checks, Wi-Fi and traffic.
HistoryRecord record(double ts, int i) {
  HistoryRecord r;
  r.ts = ts + 0.123;
  r.online = i % 500 >= 6;
  if (r.online) {
    r.latency = 12.37 + (i % 17) * 0.91;
    r.loss = i % 13 == 0 ? 33.33 : 0;
    r.probes = {11.83 + (i % 7), 12.41 + (i % 11) * 0.5, i % 13 == 0 ? std::nullopt
                                                                       : std::optional(14.2)};
    r.dnsOk = true;
    r.dnsMs = 4.12 + (i % 5);
    r.httpOk = true;
    r.httpMs = 38.4 + (i % 23);
  }
  r.signal = 60 + i % 20;
  r.bwUp = 1800 + (i % 97) * 13;
  r.bwDown = 91234 + (i % 89) * 1301;
  r.uploaded = r.online;
  return r;
}

template <class T>
T percentile(std::vector<T> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * p))];
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (appends < 1 || appends > kRecordsIn30Days) {
    std::fprintf(stderr, "usage: bench_history [APPENDS up to %d]\n", kRecordsIn30Days);
    return 2;
  }
  char pattern[] = "/tmp/quillon-bench-history-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  ::setenv("QUILLON_APP_DATA", root.c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  if (!quillon::initPaths().ok()) return 1;
  quillon::loadConfig();
  const std::string dir = quillon::historyDir();

  // The newest records are the timed ones; the older ones fill the 30 days first.
  const double now = quillon::unixNow();
  const double first = now - kInterval * kRecordsIn30Days;
  const int untimed = kRecordsIn30Days - appends;
  for (int i = 0; i < untimed; ++i) {
    if (!quillon::appendHistory(dir, record(first + kInterval * i, i)).ok()) return 1;
  }
  std::vector<double> cpu;
  cpu.reserve(static_cast<size_t>(appends));
  for (int i = untimed; i < kRecordsIn30Days; ++i) {
    const HistoryRecord r = record(first + kInterval * i, i);
    const double start = cpuMicros();
    if (!quillon::appendHistory(dir, r).ok()) return 1;
    cpu.push_back(cpuMicros() - start);
  }

  uint64_t bytes = 0;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    bytes += entry.file_size();
    ++files;
  }

  {
    // The same work in this thread, split in its two steps, as CPU time: the machine may be busy.
    std::vector<double> readMs;
    std::vector<double> seriesMs;
    for (int q = 0; q < kQueries; ++q) {
      const double t0 = cpuMicros();
      size_t count = 0;
      quillon::scanHistory(dir, now - 30 * 86400, now + 1,
                           [&](const HistoryRecord&) { ++count; });
      const double t1 = cpuMicros();
      quillon::HistorySeriesBuilder series(now - 30 * 86400, now, 20);
      quillon::scanHistory(dir, now - 30 * 86400, now + 1,
                           [&](const HistoryRecord& r) { series.add(r); });
      const std::string body = quillon::encodeJSON(series.json());
      const double t2 = cpuMicros();
      if (count == 0 || body.empty()) return 1;
      readMs.push_back((t1 - t0) / 1000);
      seriesMs.push_back((t2 - t1) / 1000);
    }
    std::printf("30 days in process, CPU: read and decode %.1f ms, the whole reply %.1f ms (medians)\n",
                percentile(readMs, 0.5), percentile(seriesMs, 0.5));
  }
  auto listener = quillon::Listener::bind("127.0.0.1", 0);
  if (!listener.ok()) return 1;
  const int port = listener->port();
  auto control = quillon::startControlServer(std::move(*listener));
  std::printf("appends: %d, CPU per append: median %.1f us, p90 %.1f us, p99 %.1f us (target < %.0f us)\n",
              appends, percentile(cpu, 0.5), percentile(cpu, 0.9), percentile(cpu, 0.99),
              kTargetAppendMicros);
  std::printf("on disk: %d files, %.2f MiB for %d records, %.1f bytes per record (target < %.0f MiB)\n",
              files, static_cast<double>(bytes) / (1 << 20), kRecordsIn30Days,
              static_cast<double>(bytes) / kRecordsIn30Days, kTargetDiskMiB);
  for (const char* range : {"24h", "7d", "30d"}) {
    std::vector<double> ms;
    size_t replyBytes = 0;
    for (int q = 0; q < kQueries; ++q) {
      quillon::HttpCall call;
      call.method = "GET";
      call.url = fmt::format("http://127.0.0.1:{}/api/history?range={}", port, range);
      call.headers = {{"Host", "127.0.0.1:8766"}};
      call.timeout = std::chrono::seconds(30);
      const auto start = std::chrono::steady_clock::now();
      const auto reply = quillon::httpCall(call);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                       .count());
      if (!reply.ok() || reply->status != 200) {
        std::fprintf(stderr, "GET /api/history?range=%s failed\n", range);
        return 1;
      }
      replyBytes = reply->body.size();
    }
    std::printf("GET /api/history?range=%s: median %.1f ms, max %.1f ms over %d queries, reply %zu bytes%s\n",
                range, percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), kQueries,
                replyBytes, std::string(range) == "30d" ? fmt::format(" (target < {:.0f} ms)", kTargetQueryMs).c_str() : "");
  }
  control.reset();
  quillon::closeLog();
  fs::remove_all(root);
  return 0;
}
