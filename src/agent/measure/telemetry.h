// The telemetry record and its upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "measure/worldmap.h"
#include "platform/json.h"

namespace quillon {

// The latest automatic world map scan, carried by every record. Touched only by the telemetry
// worker, one run at a time, so it has no lock.
struct AutoWorldMap {
  Json state = emptyWorldMap();
  std::optional<std::chrono::steady_clock::time_point> lastScan;  // end of the last scan
};

// Whether an automatic scan is due at `now`: the period is positive and no scan has ended yet or
// more than `periodMinutes` minutes have passed since the last one did.
bool worldMapScanDue(const AutoWorldMap& worldMap, int64_t periodMinutes,
                     std::chrono::steady_clock::time_point now);

// Builds one telemetry record from the probes, the process-wide world map state (scanned first
// when due) and the last speed result. Never fails: failed probes appear as false, null or 0.
Json buildTelemetry();
// The same over the world map state `worldMap`.
Json buildTelemetry(AutoWorldMap& worldMap);

// Builds a record, posts it to ingest and writes the outcome to the status record and the log
// ("upload OK" / "upload failed: <error>").
void uploadTelemetry();

// `when` in local time as RFC 3339 with whole seconds and the zone offset:
// "2024-05-01T14:03:09+02:00",
// "...Z" when the offset is zero.
std::string rfc3339Local(std::chrono::system_clock::time_point when);

}  // namespace quillon
