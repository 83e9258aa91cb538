// The network history's costs: CPU per appended record, the CPU of a 30-day query and the latency
// of GET /api/history over 30 days of 10-second records (259,200) through the real Control Center
// on loopback, and the size of those 30 days on disk, with the line's echo window and without it
// (as records were before the line watch); and whether the database survives kills.
//
//   bench_history [APPENDS]   times APPENDS appends one by one (default 10000), prints medians
//   bench_history kill [N]    kills a child that appends as fast as it can at a random moment, N
//                             times (default 200); after each, the database must open, pass
//                             PRAGMA integrity_check, and hold every record the child had stored
//                             (the one in flight may be missing)
//
// Works in a temporary data directory that it removes at the end.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gui_other/control_server.h"
#include "history/query.h"
#include "history/sqlite.h"
#include "history/store.h"
#include "history_record.h"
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
constexpr double kTargetDiskMiB = 48;
constexpr double kTargetPlainDiskMiB = 32;  // records without the echo window
constexpr int kRecordsIn30Days = 30 * 8640;
constexpr double kInterval = 10;
constexpr int kQueries = 20;
constexpr int kKillRounds = 200;

double cpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

template <class T>
T percentile(std::vector<T> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * p))];
}

// The child of a kill round: appends records first, first + 1... and tells each one stored.
[[noreturn]] void appendUntilKilled(const std::string& dir, int64_t first, int told) {
  for (int64_t n = first;; ++n) {
    if (!quillon::appendHistory(
             dir, quillon::bench::historyRecord(1765929600 + kInterval * static_cast<double>(n),
                                                static_cast<int>(n)))
             .ok()) {
      ::_exit(1);
    }
    if (::write(told, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(1);
  }
}

// The rows of integrity_check joined, and the records in order: "" and the count when they are
// 0, 1, 2... without a gap.
std::string checkDatabase(const std::string& path, int64_t& records) {
  // Read-write, as the agent opens it: the first connection after a kill recovers the log.
  auto db = quillon::Database::open(path, quillon::Database::Mode::kReadWrite, 2000);
  if (!db.ok()) return db.message();
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check.ok()) return check.message();
  std::string result;
  for (auto row = check->step(); row.ok() && *row; row = check->step()) result += check->text(0);
  if (result != "ok") return "integrity_check: " + result;
  auto select = db->prepare("SELECT ts FROM records ORDER BY ts");
  if (!select.ok()) return select.message();
  records = 0;
  for (auto row = select->step(); row.ok() && *row; row = select->step(), ++records) {
    if (select->real(0) != 1765929600 + kInterval * static_cast<double>(records) + 0.123) {
      return fmt::format("record {} is missing", records);
    }
  }
  return {};
}

int killRun(int rounds) {
  const std::string root = quillon::bench::makeDataDir("history");
  if (root.empty()) return 1;
  const std::string dir = quillon::historyDir();
  const std::string path = quillon::historyDatabasePath(dir);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 20000);
  int64_t next = 0;
  int missingInFlight = 0;
  int failures = 0;
  std::vector<double> recoverMs;
  for (int round = 0; round < rounds; ++round) {
    int told[2];
    if (::pipe(told) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::close(told[0]);
      appendUntilKilled(dir, next, told[1]);
    }
    ::close(told[1]);
    // The kill falls among the appends: after the child's first, however long it took to start.
    int64_t stored = -1;
    if (::read(told[0], &stored, sizeof stored) != static_cast<ssize_t>(sizeof stored)) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int64_t n = 0; ::read(told[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);)
      stored = n;
    ::close(told[0]);
    int64_t records = 0;
    const double start = cpuMicros();
    const std::string wrong = checkDatabase(path, records);
    recoverMs.push_back((cpuMicros() - start) / 1000);
    // Every record the child said it stored is there; the one it had no time to tell of may be.
    if (!wrong.empty() || records < stored + 1 || records > stored + 2) {
      std::fprintf(stderr, "round %d: %s, %lld records, the child told of %lld\n", round,
                   wrong.empty() ? "ok" : wrong.c_str(), static_cast<long long>(records),
                   static_cast<long long>(stored + 1));
      ++failures;
    }
    if (records == stored + 1) ++missingInFlight;
    next = records;
  }
  std::printf(
      "kills: %d, integrity_check ok and no told record missing after %d, the record in "
      "flight missing after %d, %lld records in all; opening and checking: median %.1f ms "
      "CPU\n",
      rounds, rounds - failures, missingInFlight, static_cast<long long>(next),
      percentile(recoverMs, 0.5));
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}

// The bytes of a history folder's files, as the agent leaves them while it runs.
uint64_t folderBytes(const std::string& dir, int* files) {
  uint64_t bytes = 0;
  *files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    bytes += entry.file_size();
    ++*files;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "kill") {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : kKillRounds;
    if (rounds < 1) {
      std::fprintf(stderr, "usage: bench_history kill [ROUNDS]\n");
      return 2;
    }
    return killRun(rounds);
  }
  const int appends = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (appends < 1 || appends > kRecordsIn30Days) {
    std::fprintf(stderr, "usage: bench_history [APPENDS up to %d]\n", kRecordsIn30Days);
    return 2;
  }
  const std::string root = quillon::bench::makeDataDir("history");
  if (root.empty()) return 1;
  quillon::loadConfig();
  const std::string dir = quillon::historyDir();

  // The newest records are the timed ones; the older ones fill the 30 days first.
  const double now = quillon::unixNow();
  const double first = now - kInterval * kRecordsIn30Days;
  const int untimed = kRecordsIn30Days - appends;
  for (int i = 0; i < untimed; ++i) {
    if (!quillon::appendHistory(dir, quillon::bench::historyRecord(first + kInterval * i, i)).ok())
      return 1;
  }
  std::vector<double> cpu;
  cpu.reserve(static_cast<size_t>(appends));
  for (int i = untimed; i < kRecordsIn30Days; ++i) {
    const HistoryRecord r = quillon::bench::historyRecord(first + kInterval * i, i);
    const double start = cpuMicros();
    if (!quillon::appendHistory(dir, r).ok()) return 1;
    cpu.push_back(cpuMicros() - start);
  }

  int files = 0;
  const uint64_t bytes = folderBytes(dir, &files);
  const uint64_t inUse = quillon::historyBytes(dir);

  {
    // The same work in this thread, split in its two steps, as CPU time: the machine may be busy.
    std::vector<double> readMs;
    std::vector<double> seriesMs;
    std::vector<double> sumMs;
    for (int q = 0; q < kQueries; ++q) {
      const double t0 = cpuMicros();
      size_t count = 0;
      quillon::scanHistory(dir, now - 30 * 86400, now + 1, [&](const HistoryRecord&) { ++count; });
      const double t1 = cpuMicros();
      quillon::HistorySeriesBuilder series(now - 30 * 86400, now, 20);
      if (!series.addStored(dir).ok()) return 1;
      const double summed = cpuMicros();
      const std::string body = quillon::encodeJSON(series.json());
      const double t2 = cpuMicros();
      if (count == 0 || body.empty()) return 1;
      readMs.push_back((t1 - t0) / 1000);
      seriesMs.push_back((t2 - t1) / 1000);
      sumMs.push_back((summed - t1) / 1000);
    }
    std::printf(
        "30 days in process, CPU: every record read %.1f ms (the outages' scan); the whole "
        "/api/history reply %.1f ms, of which the buckets summed from the database %.1f ms "
        "(medians; target < %.0f ms)\n",
        percentile(readMs, 0.5), percentile(seriesMs, 0.5), percentile(sumMs, 0.5), kTargetQueryMs);
  }
  auto listener = quillon::Listener::bind("127.0.0.1", 0);
  if (!listener.ok()) return 1;
  const int port = listener->port();
  auto control = quillon::startControlServer(std::move(*listener));
  std::printf(
      "appends: %d, CPU per append: median %.1f us, p90 %.1f us, p99 %.1f us (target < %.0f us)\n",
      appends, percentile(cpu, 0.5), percentile(cpu, 0.9), percentile(cpu, 0.99),
      kTargetAppendMicros);
  std::printf(
      "on disk: %d files, %.2f MiB for %d records (%.2f MiB of pages in use), %.1f bytes "
      "per record (target < %.0f MiB)\n",
      files, static_cast<double>(bytes) / (1 << 20), kRecordsIn30Days,
      static_cast<double>(inUse) / (1 << 20), static_cast<double>(bytes) / kRecordsIn30Days,
      kTargetDiskMiB);
  {
    // The same 30 days as recorded before the line watch: no echo window in the records.
    const std::string plain = root + "/plain";
    for (int i = 0; i < kRecordsIn30Days; ++i) {
      HistoryRecord r = quillon::bench::historyRecord(first + kInterval * i, i);
      r.latencyMin = r.latencyP95 = r.jitter = std::nullopt;
      if (!quillon::appendHistory(plain, r).ok()) return 1;
    }
    int plainFiles = 0;
    const uint64_t plainBytes = folderBytes(plain, &plainFiles);
    std::printf(
        "on disk without the echo window: %d files, %.2f MiB (%.2f MiB of pages in use), %.1f "
        "bytes per record (target < %.0f MiB)\n",
        plainFiles, static_cast<double>(plainBytes) / (1 << 20),
        static_cast<double>(quillon::historyBytes(plain)) / (1 << 20),
        static_cast<double>(plainBytes) / kRecordsIn30Days, kTargetPlainDiskMiB);
  }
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
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!reply.ok() || reply->status != 200) {
        std::fprintf(stderr, "GET /api/history?range=%s failed\n", range);
        return 1;
      }
      replyBytes = reply->body.size();
    }
    std::printf(
        "GET /api/history?range=%s: median %.1f ms, max %.1f ms over %d queries, reply %zu "
        "bytes%s\n",
        range, percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), kQueries, replyBytes,
        std::string(range) == "30d" ? fmt::format(" (target < {:.0f} ms)", kTargetQueryMs).c_str()
                                    : "");
  }
  control.reset();
  quillon::closeLog();
  fs::remove_all(root);
  return 0;
}
