#include "process/status.h"

#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace quillon {
namespace {

struct GuardedStatus {
  SharedMutex lock;  // the status lock
  StatusRecord record QUILLON_GUARDED_BY(lock);
};

GuardedStatus& guarded() {
  // Never destroyed: workers may still report while the process exits.
  static NoDestructor<GuardedStatus> instance;
  return *instance;
}

}  // namespace

void updateStatus(const std::function<void(StatusRecord&)>& change) {
  auto& g = guarded();
  WriterLock lock(g.lock);
  change(g.record);
}

StatusRecord readStatus() {
  auto& g = guarded();
  ReaderLock lock(g.lock);
  return g.record;
}

}  // namespace quillon
