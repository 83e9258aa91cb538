// The offline backlog: a queue of telemetry records whose upload failed, kept on disk and sent
// again once the cloud answers, so an outage leaves no hole in the cloud's record either.
//
// Kept in the history's database (store.h), table backlog: one row per record, by its sample time;
// a record leaves it in the transaction that marks it delivered or refused.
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

// How the result of a post to ingest counts, by the failure's kind and HTTP status.
Delivery classifyDelivery(const Status& sent);

// Posts one encoded telemetry record to ingest.
using IngestPost = std::function<Status(const std::string& body)>;

// Keeps `record`, whose sample time is `ts`, to be sent later; in time order among the rest (one
// of the same time is replaced). Written at once (a record that cannot be written is logged, by
// the history, and lost). `now`: the
// wall clock in Unix seconds. Safe for concurrent use, like every call here.
void addToBacklog(const std::string& dir, const Json& record, double ts, double now);

// Sends up to kBacklogPerTick backlogged records with `post`, oldest first, stopping at the first
// that failed (it stays, with the rest); a delivered record, or one refused for good, leaves the
// queue.
void sendBacklog(const std::string& dir, const IngestPost& post, double now);

// How many backlogged records under `dir` wait to be sent at `now`.
size_t backlogPending(const std::string& dir, double now);

}  // namespace quillon
