// Footprint of an idle, unpaired agent: time from exec until the Control Center's /api/status
// first answers 200 (median of several starts), resident memory after an idle period, and CPU
// time used during it. Run through bench/footprint.sh, inside the private test network.
//
// The starts share one data directory, made by a first start that is not counted: that is how a
// user's agent starts every day after its first run.
//
//   bench_footprint AGENT [STARTS [IDLE_SECONDS]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kStatusUrl[] = "http://127.0.0.1:8766/api/status";
constexpr char kExitUrl[] = "http://127.0.0.1:8766/api/exit";
constexpr std::chrono::microseconds kPollInterval{200};
constexpr std::chrono::seconds kStartLimit{10};

struct Agent {
  pid_t pid = -1;
  Clock::time_point spawned;
};

// Starts the agent with a fresh data directory of its own, unpaired, without the auto-open.
Agent spawnAgent(const std::string& program, const std::string& root) {
  fs::create_directories(root + "/home");
  std::vector<std::string> env = {"HOME=" + root + "/home", "QUILLON_APP_DATA=" + root,
                                  "QUILLON_NO_AUTO_UI=1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Agent agent;
  agent.spawned = Clock::now();
  if (posix_spawn(&agent.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return agent;
}

bool statusAnswers(std::chrono::milliseconds timeout) {
  quillon::HttpCall call;
  call.url = kStatusUrl;
  call.timeout = timeout;
  const auto reply = quillon::httpCall(call);
  return reply.ok() && reply->status == 200;
}

// Milliseconds from exec to the first 200.
double waitFirstAnswer(const Agent& agent) {
  while (!statusAnswers(std::chrono::milliseconds(1000))) {
    if (Clock::now() - agent.spawned > kStartLimit) {
      std::fprintf(stderr, "agent did not answer within 10 s\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - agent.spawned).count();
}

void endAgent(const Agent& agent) {
  quillon::HttpCall call;
  call.method = "POST";
  call.url = kExitUrl;
  call.body = "";
  call.timeout = std::chrono::seconds(10);
  (void)quillon::httpCall(call);  // the wait below tells whether it worked
  int status;
  while (waitpid(agent.pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "agent ended badly (wait status %d)\n", status);
    std::exit(1);
  }
}

// Resident set size in KiB from /proc/<pid>/status.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time of the process in seconds, from /proc/<pid>/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'; utime and stime are 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s AGENT [STARTS [IDLE_SECONDS]]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int starts = argc > 2 ? std::atoi(argv[2]) : 20;
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 60;
  const std::string root =
      (fs::temp_directory_path() / ("quillon-footprint-" + std::to_string(getpid()))).string();

  const std::string dir = root + "/data";
  const Agent first = spawnAgent(program, dir);
  const double firstMs = waitFirstAnswer(first);
  endAgent(first);
  std::printf("first start, files created: %.2f ms\n", firstMs);

  std::vector<double> startMs;
  for (int i = 0; i < starts; ++i) {
    const Agent agent = spawnAgent(program, dir);
    startMs.push_back(waitFirstAnswer(agent));
    endAgent(agent);
  }
  std::sort(startMs.begin(), startMs.end());
  const double median = startMs.size() % 2
                            ? startMs[startMs.size() / 2]
                            : (startMs[startMs.size() / 2 - 1] + startMs[startMs.size() / 2]) / 2;
  std::printf("exec to first /api/status 200: median %.2f ms over %d starts (min %.2f, max %.2f)\n",
              median, starts, startMs.front(), startMs.back());

  const Agent idle = spawnAgent(program, dir);
  waitFirstAnswer(idle);
  const double cpuBefore = cpuSeconds(idle.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double cpuAfter = cpuSeconds(idle.pid);
  const long rss = residentKiB(idle.pid);
  std::printf("resident after %d s idle: %.2f MiB\n", idleSeconds, rss / 1024.0);
  std::printf("CPU time over those %d s: %.3f s\n", idleSeconds, cpuAfter - cpuBefore);
  endAgent(idle);

  std::error_code ignored;  // a leftover temporary directory is not worth failing for
  fs::remove_all(root, ignored);
  return 0;
}
