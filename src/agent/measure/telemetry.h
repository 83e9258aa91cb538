// The telemetry record and its upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "history/backlog.h"
#include "history/store.h"
#include "measure/line_watch.h"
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

// What one tick measured: the record for the cloud, and the history's summary of the same figures,
// built beside it.
struct TelemetryTick {
  Json record;
  HistoryRecord summary;  // `uploaded` is set by the delivery
  LineCheck checks;       // the DNS and HTTP checks, for the line watch
};

// Whether a tick may start the automatic world map scan.
enum class WorldMapScan { kWhenDue, kNever };

// Measures one tick from the probes, the world map state `worldMap` (scanned first when due and
// `scan` allows it) and the last speed result. Never fails: failed probes appear as false, null or
// 0.
TelemetryTick measureTelemetry(AutoWorldMap& worldMap, WorldMapScan scan = WorldMapScan::kWhenDue);

// The record of measureTelemetry over the process-wide world map state.
Json buildTelemetry();

// What the delivery keeps between ticks. Only the telemetry worker touches it.
struct DeliveryState {
  bool cloudAnswered = true;  // the last post got an answer (the first tick counts as answered)
};

// The upload of one tick with the history and backlog under `dir`, `post` as the way to the cloud
// and `now` the wall clock in Unix seconds. When the cloud answered the previous tick, first sends
// what the backlog holds (sendBacklog); then posts the tick's record, always last. A record that
// failed joins the backlog; one refused for good does not. The summary goes to the history with
// whether the record was delivered. Returns the post result of the tick's record.
Status deliverTelemetry(const TelemetryTick& tick, DeliveryState& state, const std::string& dir,
                        const IngestPost& post, double now);

// Measures a tick, delivers it to ingest and writes the outcome to the status record and the log
// ("upload OK" / "upload failed: <error>").
void uploadTelemetry();

// Measures a tick into the local history alone, for an agent that is not paired: no world map
// scan (only the cloud shows it), no post and no backlog, so nothing measured now ever reaches the
// cloud, not even after a later pairing.
void recordTelemetry();

}  // namespace quillon
