#include "process/trigger.h"

#include <atomic>
#include <memory>

#include "platform/no_destructor.h"

namespace quillon {
namespace {

// Set by the core, called from request handlers: replaced and read atomically.
std::atomic<std::shared_ptr<const std::function<void()>>>& triggerSlot() {
  // Never destroyed: a request handler may still trigger while the process exits.
  static NoDestructor<std::atomic<std::shared_ptr<const std::function<void()>>>> slot;
  return *slot;
}

}  // namespace

void triggerTelemetry() {
  const auto trigger = triggerSlot().load();
  if (trigger && *trigger) (*trigger)();
}

void setTriggerTelemetry(std::function<void()> trigger) {
  triggerSlot().store(std::make_shared<const std::function<void()>>(std::move(trigger)));
}

}  // namespace quillon
