// The report to hand the provider: availability, outages, lost time, speed against the contracted
// plan and the line's quality by local hour and weekday over a span of the history.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "history/line_event.h"
#include "history/query.h"
#include "history/store.h"
#include "platform/json.h"

namespace quillon {

// The evening, in local hours: from 19:00 up to 23:00.
inline constexpr int kEveningFromHour = 19;
inline constexpr int kEveningToHour = 23;

// The contracted rates; 0: not set.
struct ContractedPlan {
  double downMbps = 0;  // Mbit/s
  double upMbps = 0;    // Mbit/s
};

// The report over [span.from, span.to) at `now`, built from the line's `events` (readLineEvents of
// the span, oldest first), the records added one at a time (oldest first, those of the span) and
// the kept speed results. Memory holds the events and fixed per-cell sums, whatever the span.
//
// json():
// {"from", "to", "made" (now),
//  "availability": {"percent" (null with nothing measured), "up_seconds", "down_seconds",
//                   "measured_seconds", "asleep_seconds"},
//  "outages": [{"start", "end" (null while ongoing), "ongoing", "duration", "cause" (null for
//              those found from records)}...],
//  "lost": {"outages", "degraded", "dns_failing": {"count", "seconds"}, "blips": {"count"}},
//  "speed": {"plan": {"down_mbps", "up_mbps"} (null when not set), "tests": [{"ts", "down_mbps",
//            "up_mbps", and the latency under load: "idle_ms", "loaded_down_ms", "loaded_up_ms",
//            "latency_increase_ms", "grade" (null for a test that did not measure it)}...], "down",
//            "up": {"tests", "median", "worst", "below_50", "below_80" (percent of the tests; only
//            with the plan's rate)}},
//  "grid": {"statistic": "mean", "latency", "loss": 7 weekdays (Monday first) x 24 hours,
//           null where no record, "records": the counts},
//  "evening": {"from_hour", "to_hour", "evening", "rest": {"latency", "loss", "records",
//              "outage_seconds", "speed_tests", "down_mbps", "up_mbps" (medians)}}}
// Times are Unix seconds; hours and weekdays local. Availability is the share of the measured time
// (records no more than kMaxRecordGapSeconds apart, and outages) that the line was up, time asleep
// left out. Latency and loss come from the records while the line was up.
class HistoryReportBuilder {
 public:
  HistoryReportBuilder(const HistorySpan& span, double now, std::vector<LineEvent> events);
  HistoryReportBuilder(HistoryReportBuilder&&) noexcept;
  ~HistoryReportBuilder();
  void add(const HistoryRecord& record);
  // `speedResults` as readSpeedResults gives them; those outside the span are left out.
  Json json(const std::vector<Json>& speedResults, const ContractedPlan& plan) const;

 private:
  struct Sums;
  std::unique_ptr<Sums> sums_;
};

// The report of the history under `dir` (records, events and speed results); an unreadable history
// reports as an empty one.
Json historyReport(const std::string& dir, const HistorySpan& span, double now,
                   const ContractedPlan& plan);

}  // namespace quillon
