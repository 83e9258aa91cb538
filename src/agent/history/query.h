// What the history shows: each series downsampled over a time range, and the outages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/line_event.h"
#include "history/store.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

// Points per series at most.
inline constexpr size_t kMaxHistoryPoints = 600;
// Records further apart than this are not one period: the agent was not measuring in between.
inline constexpr double kMaxRecordGapSeconds = 300;

// The ranges the history is shown over, shortest first; the longest is all the store keeps.
struct HistoryRange {
  std::string_view name;  // as asked for: "24h"
  double seconds;
};
inline constexpr HistoryRange kHistoryRanges[] = {
    {"1h", 3600}, {"24h", 86400}, {"7d", 7 * 86400}, {"30d", kHistoryDays * 86400}};
static_assert(kHistoryDays == 30, "the longest range is named for the days the store keeps");

// The length in seconds of the range of kHistoryRanges named `name`; nullopt for anything else.
std::optional<double> historyRangeSeconds(std::string_view name);
// "range must be one of 1h, 24h, 7d, 30d"
const std::string& historyRangeError();

// A time range asked for: by name (`range`: one of kHistoryRanges, ending now) or by its ends
// (`from` and `to`, each a local date "YYYY-MM-DD" or a UTC time "YYYY-MM-DDTHH:MM:SSZ"; a date as
// `to` ends with its day).
struct HistorySpan {
  double from = 0;   // Unix seconds
  double to = 0;     // Unix seconds, after `from`
  std::string name;  // the range's name, or "" when asked for by its ends
};

// The span of a request's `range`, `from` and `to` at `now` ("" for one not given). Errors, as
// texts for a 400 reply: "range must be one of 1h, 24h, 7d, 30d" (none given),
// "give either range or from and to", "from and to go together",
// "<from|to> must be a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ)",
// "from must be before to".
Result<HistorySpan> historySpan(std::string_view range, std::string_view from, std::string_view to,
                                double now);

// A run of consecutive records that share a condition.
struct HistoryPeriod {
  double start = 0;           // ts of its first record
  std::optional<double> end;  // ts of the record that ended it (or of its last record when the
                              // agent stopped measuring); nullopt while ongoing
  double duration = 0;        // seconds, up to `now` while ongoing
  size_t records = 0;
};

// The series of the records added (oldest first) over [from, to), in buckets of at least `minStep`
// seconds and at most kMaxHistoryPoints of them, built one record at a time, so a long range need
// not be held in memory. Buckets of kHistorySpanSeconds (schema.h) or longer begin on a multiple of
// it (the first at `from`): their lengths differ from "step" by less than that. json():
// {"from", "to", "step", "t": [bucket starts], "records": count,
//  "series": {name: {"min": [...], "mean": [...], "max": [...]}},
//  "probes": [{"series", "host", "label"}] (in kLatencyProbes order),
//  "definitions": {"latency_p95": kLatencyP95Definition, "jitter": kJitterDefinition}}, null where
// a bucket holds no value. Series: latency; the line's echo window: latency_min (its least round
// trip), latency_p95 (its 95th percentile) and jitter (the mean absolute difference of consecutive
// answered round trips), ms, null where no record holds one; loss, one per probe
// (probe_cloudflare, probe_google, probe_quad9), dns_ms, http_ms, signal, bw_up, bw_down. Records
// outside [from, to) are left out.
// How the echo window's figures are reckoned, as /api/history states them.
inline constexpr char kLatencyP95Definition[] =
    "nearest-rank 95th percentile of the window's answered round trips, ms";
inline constexpr char kJitterDefinition[] =
    "mean absolute difference of consecutive answered round trips to each target, ms";

class HistorySeriesBuilder {
 public:
  HistorySeriesBuilder(double from, double to, double minStep);
  HistorySeriesBuilder(HistorySeriesBuilder&&) noexcept;
  ~HistorySeriesBuilder();
  void add(const HistoryRecord& record);
  // Adds the records under `dir` in the range, from the database's sums per span (schema.h) and the
  // records of the spans that straddle an edge, as add() would have. Error: "history <path>:
  // <cause>".
  Status addStored(const std::string& dir);
  Json json() const;

 private:
  struct Buckets;
  std::unique_ptr<Buckets> buckets_;
};

// The periods of the records added (oldest first), found one record at a time.
class HistoryPeriodFinder {
 public:
  void add(const HistoryRecord& record);
  // Runs of records with `online` false, the search ended at `now`. The last one is ongoing when
  // it reaches the newest record and that record is less than kMaxRecordGapSeconds before `now`.
  std::vector<HistoryPeriod> outages(double now) const;
  // Runs of records with `online` true whose upload did not reach the cloud, likewise.
  std::vector<HistoryPeriod> cloudUnreachable(double now) const;

 private:
  struct Runs {
    std::vector<HistoryPeriod> closed;
    std::optional<HistoryPeriod> open;
    void add(const HistoryRecord& record, bool keep, double last, bool first);
    std::vector<HistoryPeriod> finish(double now, double last) const;
  };
  Runs outages_;
  Runs unreachable_;
  double last_ = 0;
  bool first_ = true;
};

// The `outages` found from records that ended before the first of the line watch's `events` (all of
// them when there are none): the watch's own are timed to the second and carry their cause.
std::vector<HistoryPeriod> outagesBeforeLineWatch(const std::vector<HistoryPeriod>& outages,
                                                  const std::vector<LineEvent>& events);

// [{"start", "end" (null while ongoing), "ongoing", "duration", "records"}...]
Json periodsJSON(const std::vector<HistoryPeriod>& periods);

// The periods the line watch measured to the second, for /api/outages, from `events` (oldest
// first): {"outages", "blips", "dns_failing", "degraded", "asleep"}, each a list of
// {"start", "end" (null while ongoing), "ongoing", "duration"}, outages with their "cause",
// degraded periods with their "loss" (percent). `now` ends the ongoing ones.
Json lineEventsJSON(const std::vector<LineEvent>& events, double now);

}  // namespace quillon
