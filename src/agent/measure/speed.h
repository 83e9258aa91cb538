// Speed tests, on demand and on the cloud's schedule.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quillon {

// Runs one test ("manual" or "auto") against settings().speedTestBase, publishes it as the last
// speed result and yields it: ts, down_mbps, up_mbps, ping_ms, mode, error. Never fails: a failed
// transfer leaves its figure null and its text in error. Safe for concurrent use.
Json speedTest(const std::string& mode);

// The last published speed result; nullptr until a test has ended. Guarded by the speed lock.
std::shared_ptr<const Json> lastSpeedResult();

// The automatic schedule's state. Touched only by the automatic speed test worker, one run at a
// time, so it has no lock.
struct SpeedSchedule {
  // The last agent/config reply, kept whole; automatic and live tests off until one arrives.
  Json settings = {{"speed_auto", false}, {"speed_interval", "30m"}, {"speed_live", false}};
  std::optional<std::chrono::steady_clock::time_point> lastFetch;     // last successful fetch
  std::optional<std::chrono::steady_clock::time_point> lastAutoTest;  // start of the last test
};

// Runs an automatic speed test when the cloud's settings say one is due (process-wide schedule).
void autoSpeedIfDue();

// One step of `schedule` at `now`: refreshes the settings from agent/config when the last fetch
// is more than a minute old (a failure keeps the old ones), then, when a test is due, runs one
// with mode "auto" and posts it to agent/speed (a failed post is dropped).
void autoSpeedIfDue(SpeedSchedule& schedule, std::chrono::steady_clock::time_point now);

// "30m", "2h"... : n minutes, or n hours when the last byte is "h"; 30 minutes when there are
// fewer than two bytes or n is not a whole number of at least 1. Saturates instead of overflowing.
std::chrono::minutes parseInterval(std::string_view text);

}  // namespace quillon
