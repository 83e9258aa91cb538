// The telemetry record and its upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "history/backlog.h"
#include "history/store.h"
#include "measure/echo_figures.h"
#include "measure/line_monitor.h"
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

// The probes' part of a sample ("online", "latency", "loss", "probes") from the echoes of one
// window: a probe is ok when one of its echoes was answered, its latency is the window's median,
// "latency" is the mean of the ok probes' latencies and "loss" the percent of all the probes'
// echoes that were lost. Fills the same figures into `summary`, and there only the line's least
// and 95th-percentile round trip and its jitter.
Json echoSample(const EchoSnapshot& window, HistoryRecord& summary);

// Starts the agent's echo prober at the configured interval unless it runs; while it runs, each
// tick measures the probes from its window (echoSample), and its seconds and each tick's checks
// feed the line monitor, whose events go to the history's events and the desktop notifier. When
// it cannot run, logs "line watch: <error>" and the ticks ping each probe once, as without it.
void startEchoWatch();

// Stops the echo prober; the ticks ping each probe once again.
void stopEchoWatch();

// The prober's last window with the totals (for the metrics); nullopt while it does not run.
std::optional<EchoSnapshot> echoWatchSnapshot();

// The line watch's outages and blips so far (for the metrics); nullopt while it does not run.
std::optional<LineFigures> lineWatchFigures();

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
