// The 30-day export's cost to the agent: 30 days of 10-second records (259,200) exported as CSV
// by GET /api/history/export through the real Control Center on loopback, to a client that counts
// the bytes and drops them. The Control Center runs in a process of its own, so what it costs is
// measured alone: its CPU time (user and system) over each export, and how far its peak resident
// memory rises above what it held just before (the peak is reset through clear_refs).
//
//   bench_export [RUNS]   exports RUNS times (default 3) and prints each, then the cost of the
//                         30-day report (GET /api/report?range=30d), which reads the same records
//
// Works in a temporary data directory that it removes at the end.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "gui_other/control_server.h"
#include "history/store.h"
#include "history_record.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "process/config.h"
#include "process/log.h"
#include "process/paths.h"

namespace {

namespace fs = std::filesystem;

constexpr double kTargetCpuSeconds = 1;
constexpr double kTargetGrowthMiB = 4;
constexpr int kRecordsIn30Days = 30 * 8640;
constexpr double kInterval = 10;

// Runs `child` in a child process; its pid.
template <class F>
pid_t spawn(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  return pid;
}

// CPU seconds, user and system, of process `pid` so far.
double cpuSeconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis, from the state (field 3) on.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS"-style line of /proc/<pid>/status in KiB; nullopt when missing.
std::optional<double> statusKiB(pid_t pid, const std::string& name) {
  std::ifstream file(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// Sets the peak resident memory of `pid` back to what it holds now.
bool resetPeak(pid_t pid) {
  std::ofstream file(fmt::format("/proc/{}/clear_refs", pid));
  file << "5";
  file.flush();
  return static_cast<bool>(file);
}

std::string isoTime(double unixSeconds) {
  const auto seconds = static_cast<time_t>(unixSeconds);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_export [RUNS]\n");
    return 2;
  }
  const std::string root = quillon::bench::makeDataDir("export");
  if (root.empty()) return 1;
  quillon::loadConfig();
  const std::string dir = quillon::historyDir();
  const double first = std::floor(quillon::unixNow()) - kInterval * kRecordsIn30Days;

  // Written by a process of its own, which closes the database before the Control Center starts.
  const pid_t writer = spawn([&] {
    for (int i = 0; i < kRecordsIn30Days; ++i) {
      const quillon::HistoryRecord r = quillon::bench::historyRecord(first + kInterval * i, i);
      if (!quillon::appendHistory(dir, r).ok()) return 1;
    }
    return 0;
  });
  int status = 0;
  if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "writing the history failed\n");
    return 1;
  }

  int portPipe[2];
  int stopPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) return 1;
  const pid_t server = spawn([&] {
    ::close(stopPipe[1]);
    auto listener = quillon::Listener::bind("127.0.0.1", 0);
    if (!listener.ok()) return 1;
    const int port = listener->port();
    auto control = quillon::startControlServer(std::move(*listener));
    if (::write(portPipe[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
    // Serves until the benchmark closes its end.
    char byte = 0;
    while (::read(stopPipe[0], &byte, 1) > 0) {
    }
    control.reset();
    return 0;
  });
  ::close(stopPipe[0]);
  int port = 0;
  if (server < 0 || ::read(portPipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
    std::fprintf(stderr, "the Control Center did not start\n");
    return 1;
  }

  const std::string target =
      fmt::format("/api/history/export?from={}&to={}&format=csv", isoTime(first),
                  isoTime(first + kInterval * kRecordsIn30Days));
  std::printf("%d records, GET %s\n", kRecordsIn30Days, target.c_str());
  // One GET of `path` with what it cost the Control Center; nullopt after saying why it failed.
  struct Cost {
    double megabytes, wall, cpu, peakMiB, growthMiB, beforeMiB;
  };
  const auto measured = [&](const std::string& path) -> std::optional<Cost> {
    if (!resetPeak(server)) {
      std::fprintf(stderr, "cannot reset the peak memory of %d\n", server);
      return std::nullopt;
    }
    const auto rssBefore = statusKiB(server, "VmRSS");
    const double cpuBefore = cpuSeconds(server);
    quillon::HttpCall call;
    call.method = "GET";
    call.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    call.headers = {{"Host", "127.0.0.1:8766"}};
    call.timeout = std::chrono::seconds(120);
    call.keepBody = false;
    const auto start = std::chrono::steady_clock::now();
    const auto reply = quillon::httpCall(call);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds(server) - cpuBefore;
    const auto peak = statusKiB(server, "VmHWM");
    if (!reply.ok() || reply->status != 200 || !rssBefore || !peak) {
      std::fprintf(
          stderr, "GET %s failed: %s\n", path.c_str(),
          reply.ok() ? fmt::format("status {}", reply->status).c_str() : reply.message().c_str());
      return std::nullopt;
    }
    return Cost{static_cast<double>(reply->bodyBytes) / (1 << 20),
                wall,
                cpu,
                *peak / 1024,
                (*peak - *rssBefore) / 1024,
                *rssBefore / 1024};
  };

  int failed = 0;
  for (int run = 1; run <= runs; ++run) {
    const std::optional<Cost> c = measured(target);
    if (!c) {
      failed = 1;
      break;
    }
    std::printf(
        "export %d: %.2f MiB of CSV in %.2f s; Control Center CPU %.2f s (target < %.0f s), "
        "peak RSS %.2f MiB, %.2f MiB above the %.2f MiB before (target < %.0f MiB)\n",
        run, c->megabytes, c->wall, c->cpu, kTargetCpuSeconds, c->peakMiB, c->growthMiB,
        c->beforeMiB, kTargetGrowthMiB);
  }
  // The report for the provider reads the same records once: its cost beside the export's.
  if (const std::optional<Cost> c = failed ? std::nullopt : measured("/api/report?range=30d")) {
    std::printf(
        "report 30d: in %.2f s; Control Center CPU %.2f s, peak RSS %.2f MiB above the "
        "%.2f MiB before\n",
        c->wall, c->cpu, c->growthMiB, c->beforeMiB);
  } else {
    failed = 1;
  }
  ::close(stopPipe[1]);
  ::waitpid(server, &status, 0);
  quillon::closeLog();
  fs::remove_all(root);
  return failed;
}
