#include "core/agent_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloud/identity.h"
#include "cloud/token.h"
#include "core/local_handlers.h"
#include "core/worker.h"
#include "jobs/jobs.h"
#include "measure/speed.h"
#include "measure/telemetry.h"
#include "platform/http_server.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "process/config.h"
#include "process/log.h"
#include "process/server_options.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

// Configured periods are not bounded above; longer ones are cut here so that a deadline computed
// from them cannot overflow. A century never ends in practice anyway.
constexpr int64_t kLongestPeriodSeconds = 100LL * 365 * 24 * 3600;

// Everything one start builds. Each run has its own tasks, so a stop waits only for the tasks of
// the run it stops, even while a newer run is already starting.
struct CoreRun {
  std::unique_ptr<HttpServer> server;
  std::stop_source stop;
  std::thread serving;
  std::thread loop;
  std::function<void()> stopLineWatch;

  // Cancels the loop, closes the server with every connection, waits for both tasks and stops
  // the line watch.
  void end() {
    stop.request_stop();
    server->closeNow();
    if (serving.joinable()) serving.join();
    if (loop.joinable()) loop.join();
    if (stopLineWatch) stopLineWatch();
  }
};

struct CoreState {
  Mutex lock;                                             // the core lock
  std::unique_ptr<CoreRun> run QUILLON_GUARDED_BY(lock);  // present exactly while running
  std::string lastError QUILLON_GUARDED_BY(lock);
};

CoreState& core() {
  // Never destroyed: request handlers may still ask for it while the process exits.
  static NoDestructor<CoreState> instance;
  return *instance;
}

std::chrono::milliseconds periodOf(int64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kLongestPeriodSeconds));
}

// Moves a ticker's next deadline past `now`, dropping the ticks missed meanwhile.
void advance(Clock::time_point& next, std::chrono::milliseconds period, Clock::time_point now) {
  const auto missed = (now - next) / period;
  next += (missed + 1) * period;
}

// The telemetry of one tick: uploaded while paired, else measured into the local history alone
// when the user keeps it; the cloud's own work waits for a token.
void runTelemetry(const LoopWork& work) {
  if (paired()) {
    runWorker(kTelemetryWorker, telemetryBusy(), work.uploadTelemetry);
  } else if (readConfig().KeepHistoryUnpaired) {
    runWorker(kTelemetryWorker, telemetryBusy(), work.recordTelemetry);
  }
}

void serveBridge(HttpServer* server) {
  const Status s = server->serve();
  if (s.ok()) return;
  logf("local server: {}", s.message());
  auto& c = core();
  MutexLock guard(c.lock);
  c.lastError = s.message();
}

}  // namespace

LoopWork agentLoopWork() {
  LoopWork work;
  work.uploadTelemetry = [] { uploadTelemetry(); };
  work.recordTelemetry = [] { recordTelemetry(); };
  work.pollJobs = [] { pollJobs(); };
  work.autoSpeedIfDue = [] { autoSpeedIfDue(); };
  work.refreshIdentity = [] { refreshIdentity(); };
  work.telemetryPeriod = periodOf(config().TelemetryIntervalSeconds);
  work.jobPollPeriod = periodOf(config().JobPollSeconds);
  // Tests that stand in for the tools a tick starts keep the tick's own pings: no line watch.
  if (std::getenv("QUILLON_NO_LINE_WATCH") == nullptr) {
    work.startLineWatch = [] { startEchoWatch(); };
    work.stopLineWatch = [] { stopEchoWatch(); };
  }
  return work;
}

Status startAgentCore() { return startAgentCore(CoreOptions{}); }

Status startAgentCore(const CoreOptions& options) {
  auto& c = core();
  MutexLock guard(c.lock);
  if (c.run) return Status();

  auto listener = Listener::bind(kLoopbackHost, options.bridgePort);
  if (!listener.ok()) {
    c.lastError =
        fmt::format("Local port {} is already in use. Close an older Quillon Agent first. ({})",
                    options.bridgePort, listener.message());
    return Status::error(c.lastError);
  }
  Router router;
  registerLocalHandlers(router);
  auto run = std::make_unique<CoreRun>();
  run->server =
      std::make_unique<HttpServer>(std::move(*listener), std::move(router), bridgeServerOptions());
  LoopWork work = options.work ? options.work() : agentLoopWork();
  installTelemetryTrigger(work.uploadTelemetry);
  if (work.startLineWatch) work.startLineWatch();
  run->stopLineWatch = work.stopLineWatch;
  try {
    run->serving = std::thread(serveBridge, run->server.get());
    run->loop = std::thread(
        [stop = run->stop.get_token(), work = std::move(work)] { runAgentLoop(stop, work); });
  } catch (const std::system_error& e) {
    run->end();
    c.lastError = fmt::format("agent core: {}", e.what());
    return Status::error(c.lastError);
  }
  c.run = std::move(run);
  c.lastError.clear();
  logf("Agent core started; local bridge http://{}:{}", kLoopbackHost, options.bridgePort);
  return Status();
}

void stopAgentCore() {
  std::unique_ptr<CoreRun> run;
  {
    auto& c = core();
    MutexLock guard(c.lock);
    run = std::move(c.run);
  }
  if (!run) return;
  run->end();
  logf("Agent core stopped");
}

bool agentCoreRunning() {
  auto& c = core();
  MutexLock guard(c.lock);
  return c.run != nullptr;
}

std::string agentCoreLastError() {
  auto& c = core();
  MutexLock guard(c.lock);
  return c.lastError;
}

void runAgentLoop(std::stop_token stop, const LoopWork& work) {
  auto nextTelemetry = Clock::now() + work.telemetryPeriod;
  auto nextPoll = Clock::now() + work.jobPollPeriod;
  runTelemetry(work);
  if (paired()) {
    try {
      std::thread(work.refreshIdentity).detach();
    } catch (const std::system_error&) {
      // No thread for it now: the names stay as stored until the next start refreshes them.
    }
  }
  std::mutex waitLock;
  std::condition_variable_any wake;  // only the stop request wakes it early
  std::unique_lock lock(waitLock);
  while (true) {
    wake.wait_until(lock, stop, std::min(nextTelemetry, nextPoll), [] { return false; });
    if (stop.stop_requested()) return;
    const auto now = Clock::now();
    if (now >= nextTelemetry) {
      advance(nextTelemetry, work.telemetryPeriod, now);
      runTelemetry(work);
      if (work.afterTick) work.afterTick(LoopWork::Tick::kTelemetry);
    }
    if (now >= nextPoll) {
      advance(nextPoll, work.jobPollPeriod, now);
      if (paired()) {
        runWorker(kJobPollWorker, jobPollBusy(), work.pollJobs);
        runWorker(kAutoSpeedWorker, autoSpeedBusy(), work.autoSpeedIfDue);
      }
      if (work.afterTick) work.afterTick(LoopWork::Tick::kJobPoll);
    }
  }
}

}  // namespace quillon
