#include "process/trigger.h"

#include <atomic>
#include <memory>

namespace quillon {
namespace {

// Set by the core, called from request handlers: replaced and read atomically.
std::atomic<std::shared_ptr<const std::function<void()>>>& triggerSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<const std::function<void()>>>();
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
