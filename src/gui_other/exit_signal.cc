#include "gui_other/exit_signal.h"

#include <atomic>
#include <mutex>

#include "platform/no_destructor.h"

namespace quillon {
namespace {

struct ExitSignal {
  std::once_flag once;  // the once-guard of the close
  std::atomic<bool> closed{false};
};

ExitSignal& exitSignal() {
  // Never destroyed: a late exit request may still close it while the process ends.
  static NoDestructor<ExitSignal> instance;
  return *instance;
}

}  // namespace

void closeExitSignal() {
  auto& s = exitSignal();
  std::call_once(s.once, [&s] {
    s.closed = true;
    s.closed.notify_all();
  });
}

void waitExitSignal() { exitSignal().closed.wait(false); }

bool exitSignalClosed() { return exitSignal().closed; }

}  // namespace quillon
