// The agent process: prepares its files, guards against a second instance through the Control
// Center's port, serves the Control Center and the agent core, and ends when the Control Center
// closes the exit signal. It takes no arguments and installs no signal handlers.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/agent_core.h"
#include "core/startup.h"
#include "gui_other/control_server.h"
#include "gui_other/exit_signal.h"
#include "measure/telemetry.h"
#include "platform/http_server.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/server_options.h"
#include "radio/recordings.h"

namespace {

constexpr std::chrono::milliseconds kAutoOpenDelay{500};
constexpr std::chrono::seconds kControlShutdownGrace{2};

// Runs `action` when it leaves scope.
template <class F>
struct AtExit {
  F action;
  ~AtExit() { action(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

bool autoOpenWanted() {
  const char* value = std::getenv("QUILLON_NO_AUTO_UI");
  return value == nullptr || std::string_view(value) != "1";
}

// Opens the dashboard after the delay unless the process is ending by then.
void autoOpen(std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  if (wake.wait_for(guard, stop, kAutoOpenDelay, [] { return false; })) return;
  if (stop.stop_requested()) return;
  quillon::openBrowser(quillon::dashboardUrl());
}

}  // namespace

int main() {
  using namespace quillon;
  // The servers' connection caps are taken from the limit in force, so raise it first.
  raiseOpenFileLimit();
  if (Status s = initAgentCore(); !s.ok()) {
    std::fprintf(stderr, "Quillon setup error: %s\n", s.message().c_str());
    // A process that could not set itself up has failed; whoever started it should see that.
    return 1;
  }
  AtExit closeCore{[] { closeAgentCore(); }};

  auto listener = Listener::bind(kLoopbackHost, kControlPort);
  // Another instance of ours holds the port: show the user that one instead.
  if (!listener.ok()) return showRunningInstance(kControlPort, listener.status());
  // Holding the port makes this the only instance, so no upload of another one is running.
  if (const size_t removed = removeLeftoverUploads(recordingsDir()); removed > 0) {
    logf("Removed {} unfinished upload files", removed);
  }
  const std::unique_ptr<ControlServer> control = startControlServer(
      std::move(*listener), {.echoes = echoWatchSnapshot, .line = lineWatchFigures});
  AtExit shutdownControl{[&control] {
    control->server->shutdown(std::chrono::steady_clock::now() + kControlShutdownGrace);
  }};

  if (Status s = startAgentCore(); !s.ok()) logf("Agent core not started: {}", s.message());

  std::jthread opener;
  if (autoOpenWanted()) opener = std::jthread(autoOpen);

  waitExitSignal();
  stopAgentCore();
  return 0;
}
