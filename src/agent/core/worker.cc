#include "core/worker.h"

#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/no_destructor.h"
#include "process/log.h"
#include "process/status.h"
#include "process/trigger.h"

namespace quillon {
namespace {

// Never destroyed: workers may still release them while the process exits.
std::atomic<uint32_t>& flag(int kind) {
  static NoDestructor<std::array<std::atomic<uint32_t>, 4>> flags;
  return (*flags)[static_cast<size_t>(kind)];
}

// Turns a fault escaping a worker into a log line and the last error.
void reportFault(const std::string& name, const std::string& what) {
  const std::string message = name + " recovered from an internal error: " + what;
  logf("{}", message);
  updateStatus([&](StatusRecord& r) { r.lastError = message; });
}

}  // namespace

std::atomic<uint32_t>& telemetryBusy() { return flag(0); }
std::atomic<uint32_t>& jobPollBusy() { return flag(1); }
std::atomic<uint32_t>& autoSpeedBusy() { return flag(2); }
std::atomic<uint32_t>& manualSpeedBusy() { return flag(3); }

void runWorker(const std::string& name, std::atomic<uint32_t>& busy, std::function<void()> work) {
  uint32_t idle = 0;
  if (!busy.compare_exchange_strong(idle, 1)) return;
  auto task = [name, &busy, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      reportFault(name, e.what());
    } catch (...) {
      reportFault(name, "unknown exception");
    }
    busy.store(0);
  };
  try {
    // Workers are neither cancelled nor waited for: a core stop lets them finish on their own.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // No thread to run it on: the next tick tries again.
    reportFault(name, e.what());
    busy.store(0);
  }
}

void installTelemetryTrigger(std::function<void()> upload) {
  setTriggerTelemetry(
      [upload = std::move(upload)] { runWorker(kTelemetryWorker, telemetryBusy(), upload); });
}

}  // namespace quillon
