#include "process/status.h"

#include <mutex>
#include <shared_mutex>

#include "platform/no_destructor.h"

namespace quillon {
namespace {

struct GuardedStatus {
  std::shared_mutex lock;  // the status lock
  StatusRecord record;     // guarded by lock
};

GuardedStatus& guarded() {
  // Never destroyed: workers may still report while the process exits.
  static NoDestructor<GuardedStatus> instance;
  return *instance;
}

}  // namespace

void updateStatus(const std::function<void(StatusRecord&)>& change) {
  auto& g = guarded();
  std::unique_lock lock(g.lock);
  change(g.record);
}

StatusRecord readStatus() {
  auto& g = guarded();
  std::shared_lock lock(g.lock);
  return g.record;
}

}  // namespace quillon
