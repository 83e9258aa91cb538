// The offline backlog: telemetry records whose upload failed are kept on disk and sent again once
// the cloud answers, so an outage leaves no hole in the cloud's record either.
//
// On disk: <data>/history/backlog.jsonl (0600), lines {"record": <telemetry record>} appended when
// an upload fails and {"sent": <ts>} when that record was later delivered or refused. The file is
// emptied when nothing is pending and rewritten when mostly done lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

// Backlogged records sent per telemetry tick, besides the tick's own record.
inline constexpr size_t kBacklogPerTick = 20;
// Backlogged records older than this by the history's retention clock (historyClock) are dropped
// unsent.
inline constexpr std::chrono::hours kBacklogMaxAge{24};

enum class Delivery {
  kDelivered,  // the cloud took it
  kRefused,    // the cloud answered 4xx (but 408 and 429): sending it again would not help
  kFailed,     // transport failure, time-out, 5xx, 408 or 429: worth sending again
};

// How the result of a post to ingest counts.
Delivery classifyDelivery(const Status& sent);

// Posts one encoded telemetry record to ingest.
using IngestPost = std::function<Status(const std::string& body)>;

// The telemetry upload of one tick. When the cloud answered the previous tick (or this is the first
// tick of the process), first sends up to kBacklogPerTick backlogged records, oldest first,
// stopping at the first failure; then sends `record`, always last. A failed `record` joins the
// backlog; its summary goes to the history with whether it was delivered. Returns the post result
// of `record`. Safe for concurrent use (calls are serialised).
Status deliverTelemetry(const Json& record);
// The same with the history and backlog under `dir`, `post` as the way to the cloud and `now` the
// wall clock in Unix seconds.
Status deliverTelemetry(const std::string& dir, const Json& record, const IngestPost& post,
                        double now);

// How many backlogged records under `dir` wait to be sent at `now`.
size_t backlogPending(const std::string& dir, double now);

}  // namespace quillon
