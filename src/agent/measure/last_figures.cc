/*
 * Holds one process-wide record of the newest telemetry figures and counts uploads by outcome.
 * Figures are copied in and out whole under the mutex, so a reader never sees half of one tick;
 * the counters are atomics and need no lock.
 */
#include "measure/last_figures.h"

#include <atomic>

#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace quillon {
namespace {

struct FiguresState {
  Mutex lock;
  std::optional<TelemetryFigures> telemetry QUILLON_GUARDED_BY(lock);
  std::atomic<uint64_t> successes{0};
  std::atomic<uint64_t> failures{0};
};

FiguresState& figuresState() {
  // Never destroyed: workers may still publish while the process exits.
  static NoDestructor<FiguresState> state;
  return *state;
}

}  // namespace

void publishTelemetryFigures(const TelemetryFigures& figures) {
  FiguresState& state = figuresState();
  MutexLock lock(state.lock);
  state.telemetry = figures;
}

std::optional<TelemetryFigures> lastTelemetryFigures() {
  FiguresState& state = figuresState();
  MutexLock lock(state.lock);
  return state.telemetry;
}

void countUpload(bool ok) {
  FiguresState& state = figuresState();
  (ok ? state.successes : state.failures).fetch_add(1, std::memory_order_relaxed);
}

UploadCounts uploadCounts() {
  FiguresState& state = figuresState();
  // Two separate loads: with uploads going on, the pair need not belong to one instant.
  return {state.successes.load(std::memory_order_relaxed),
          state.failures.load(std::memory_order_relaxed)};
}

}  // namespace quillon
