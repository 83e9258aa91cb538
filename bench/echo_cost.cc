// The cost of watching the line: CPU per minute and voluntary context switches (wake-ups) per
// second of the echo prober at one echo a second to four targets (three resolvers and the
// gateway, answered by the tests' echo responder), beside an idle process over the same time.
// Runs inside tests/sandbox (see echo_cost.sh). Targets: at most 0.02 s of CPU per minute and at
// most 6 wake-ups per second more than idle. Each process counts from the end of its first window
// to the end of its run, so the start (the fork's copied pages, the thread) is left out; `ping`s
// count when they are reaped, at the end.
//
//   bench_echo_cost [SECONDS] [socket|ping]     (default: 60 socket)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "measure/echo_prober.h"
#include "support/echo_responder.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kWindow{10};  // the telemetry interval: a window taken each

struct Cost {
  double cpuSeconds = 0;
  long voluntarySwitches = 0;
  // Of those, what the reaped children (the `ping`s) used.
  double childCpuSeconds = 0;
  long childSwitches = 0;
};

double cpuOf(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's use so far, with the children it reaped.
Cost used() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {cpuOf(self) + cpuOf(children), self.ru_nvcsw + children.ru_nvcsw, cpuOf(children),
          children.ru_nvcsw};
}

// In a child: where it writes what its steady part used (a pipe of its own).
int reportFd = -1;

void report(const Cost& from) {
  const Cost to = used();
  const Cost spent{to.cpuSeconds - from.cpuSeconds, to.voluntarySwitches - from.voluntarySwitches,
                   to.childCpuSeconds - from.childCpuSeconds,
                   to.childSwitches - from.childSwitches};
  if (::write(reportFd, &spent, sizeof spent) != sizeof spent) ::_exit(3);
}

// A forked child: its pid and the read end of its report pipe.
struct Child {
  pid_t pid;
  int results;
};

// Forks a child that waits for a byte on `go`, then runs `work` and exits.
template <class Work>
Child child(int go, Work work) {
  int results[2];
  if (::pipe(results) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(results[1]);
    return {pid, results[0]};
  }
  reportFd = results[1];
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(2);
  ::_exit(work());
}

// Waits for the child and reads what its steady part used.
Cost reap(const Child& c) {
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  Cost cost;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      ::read(c.results, &cost, sizeof cost) != sizeof cost) {
    fmt::print(stderr, "child {} failed (status {})\n", c.pid, status);
    std::exit(1);
  }
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string path = argc > 2 ? argv[2] : "socket";
  if (seconds <= kWindow.count() || (path != "socket" && path != "ping")) {
    fmt::print(stderr, "usage: bench_echo_cost [SECONDS] [socket|ping]\n");
    return 2;
  }
  const auto run = std::chrono::seconds(seconds);

  // The children are forked before any thread exists here; they start when the responder runs.
  int go[2];
  if (::pipe(go) != 0) return 1;
  const Child prober = child(go[0], [&] {
    quillon::EchoProberOptions options;
    options.interval = 1000ms;
    options.forcePing = path == "ping";
    auto started = quillon::EchoProber::start(options);
    if (!started.ok()) {
      fmt::print(stderr, "{}\n", started.message());
      return 1;
    }
    quillon::EchoSnapshot last;
    std::this_thread::sleep_for(kWindow);
    (*started)->takeWindow();
    const Cost from = used();
    for (auto left = run - kWindow; left > std::chrono::seconds(0); left -= kWindow) {
      std::this_thread::sleep_for(std::min(left, std::chrono::seconds(kWindow)));
      last = (*started)->takeWindow();
    }
    started->reset();
    report(from);
    if (last.targets.size() != 4 || last.line.answered == 0) {
      fmt::print(stderr, "the prober saw {} targets and {} answers\n", last.targets.size(),
                 last.line.answered);
      return 1;
    }
    return 0;
  });
  const Child idle = child(go[0], [&] {
    std::this_thread::sleep_for(kWindow);
    const Cost from = used();
    std::this_thread::sleep_for(run - kWindow);
    report(from);
    return 0;
  });

  if (auto s = quillon::testing::allowPingSockets(true); !s.ok()) {
    fmt::print(stderr, "{}\n", s.message());
    return 1;
  }
  auto responder =
      quillon::testing::EchoResponder::start({{"1.1.1.1", 12, 2, 0},
                                              {"8.8.8.8", 15, 2, 0},
                                              {"9.9.9.9", 20, 2, 0},
                                              {quillon::testing::kSandboxGateway, 2, 0, 0}});
  if (!responder.ok()) {
    fmt::print(stderr, "{}\n", responder.message());
    return 1;
  }
  if (::write(go[1], "gg", 2) != 2) return 1;
  const Cost watching = reap(prober);
  const Cost resting = reap(idle);

  const double steady = static_cast<double>(seconds - kWindow.count());
  const double minutes = steady / 60.0;
  const auto line = [&](const char* name, const Cost& c) {
    fmt::print("{:<8} cpu {:.4f} s/min, {:.2f} voluntary switches/s\n", name,
               c.cpuSeconds / minutes, static_cast<double>(c.voluntarySwitches) / steady);
  };
  fmt::print(
      "echo prober over {} s (counted: the last {} s), 4 targets, 1 echo/s each, through {}\n",
      seconds, steady, path == "socket" ? "the ICMP socket" : "ping");
  line("prober", watching);
  line("idle", resting);
  fmt::print("added    cpu {:.4f} s/min (target <= 0.02), {:.2f} wake-ups/s (target <= 6)\n",
             (watching.cpuSeconds - resting.cpuSeconds) / minutes,
             static_cast<double>(watching.voluntarySwitches - resting.voluntarySwitches) / steady);
  if (path == "ping") {
    // The tools' own sends and receives: a cost of the fallback path itself, beside the agent's.
    fmt::print(
        "of which the ping processes: cpu {:.4f} s/min, {:.2f} wake-ups/s (over their "
        "whole life, the first window too)\n",
        watching.childCpuSeconds / minutes, static_cast<double>(watching.childSwitches) / steady);
  }
  return 0;
}
