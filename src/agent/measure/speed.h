// Speed tests, on demand and on the cloud's schedule.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quillon {

// Runs one test ("manual" or "auto"), publishes it as the last speed result and yields it: ts,
// down_mbps, up_mbps, ping_ms, mode, error. Never fails.
Json speedTest(const std::string& mode);

// The last published speed result; nullptr until a test has ended. Guarded by the speed lock.
std::shared_ptr<const Json> lastSpeedResult();

// Runs an automatic speed test when the cloud's settings say one is due.
void autoSpeedIfDue();

// "30m", "2h"... (see the schedule rules); 30 minutes for anything unreadable.
std::chrono::minutes parseInterval(std::string_view text);

}  // namespace quillon
