// The wall clock as the agent writes it: Unix seconds, RFC 3339 and the UTC day.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillon {

// Unix seconds now, with the fraction (telemetry and history timestamps).
double unixNow();
// Whole Unix seconds now, rounded down (speed results, world map scans).
int64_t unixSecondsNow();

// `when` in local time as RFC 3339 with whole seconds and the zone offset:
// "2024-05-01T14:03:09+02:00", "...Z" when the offset is zero.
std::string rfc3339Local(std::chrono::system_clock::time_point when);

// "YYYY-MM-DD" of the UTC day holding Unix second `ts`.
std::string utcDay(double ts);

}  // namespace quillon
