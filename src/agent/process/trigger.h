// The function value through which lower units start work owned by the agent core (pairing starts
// a telemetry upload). The core sets it at start-up.
#pragma once

#include <functional>

namespace quillon {

// Starts one telemetry upload on the single-flight telemetry worker; returns at once. Does nothing
// until setTriggerTelemetry() has been called.
void triggerTelemetry();
void setTriggerTelemetry(std::function<void()> trigger);

}  // namespace quillon
