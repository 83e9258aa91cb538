/*
 * Turns a span's history records, line-watch events and speed-test results into one JSON report of
 * availability, outages, speed against the plan, and latency and loss by local hour. The
 * constructor takes the events first, because add() must leave their outages and sleeps out of the
 * time it counts as up. Records then go through add() one at a time, oldest first, and only sums
 * are kept. json() joins the outages found from records with the watch's own, settles up against
 * down time, and splits the figures into evening and rest. Time is handled as half-open intervals,
 * clipped to the span and merged before their lengths are added.
 */
#include "history/report.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>

#include "history/events.h"
#include "history/speed_results.h"

namespace quillon {
namespace {

constexpr int kWeekdays = 7;
constexpr int kHours = 24;
constexpr double kSecondsPerHour = 3600;

struct Interval {
  double from = 0;
  double to = 0;
};

// `intervals` sorted, the empty ones left out and those that overlap or touch joined.
std::vector<Interval> merged(std::vector<Interval> intervals) {
  // Clipping can leave an interval that ends before it starts; dropping it here spares callers
  // that check.
  std::erase_if(intervals, [](const Interval& i) { return i.to <= i.from; });
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.from < b.from; });
  std::vector<Interval> out;
  for (const Interval& i : intervals) {
    // The sort by start means only the last interval kept can meet the next: [10,20), [20,30),
    // [25,28) become the single [10,30).
    if (!out.empty() && i.from <= out.back().to) {
      // The later end wins, as an interval lying wholly inside the previous one would otherwise
      // shorten it.
      out.back().to = std::max(out.back().to, i.to);
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// Seconds shared by two intervals would count twice, so the list must be merged first.
double length(const std::vector<Interval>& intervals) {
  double total = 0;
  for (const Interval& i : intervals) total += i.to - i.from;
  return total;
}

// The seconds of [from, to) inside the merged `intervals`, from the one at `first` on.
double overlap(double from, double to, const std::vector<Interval>& intervals, size_t first = 0) {
  double total = 0;
  // The early stop relies on the merged order: once one interval starts at or after `to`, so do
  // those behind it.
  for (size_t i = first; i < intervals.size() && intervals[i].from < to; ++i) {
    // An interval that ends before `from` gives a negative difference, which counts as 0.
    total += std::max(0.0, std::min(to, intervals[i].to) - std::max(from, intervals[i].from));
  }
  return total;
}

// The merged `intervals` without the merged `cut`.
std::vector<Interval> without(const std::vector<Interval>& intervals,
                              const std::vector<Interval>& cut) {
  std::vector<Interval> out;
  for (Interval rest : intervals) {
    // Cuts come in ascending order, so the part before each cut is final and only the part after
    // it goes on: [0,100) without [20,30) and [90,120) gives [0,20) and [30,90).
    for (const Interval& c : cut) {
      if (c.to <= rest.from || c.from >= rest.to) continue;
      if (c.from > rest.from) out.push_back({rest.from, c.from});
      // A cut reaching past the interval leaves `rest` empty instead of reversed, and nothing more
      // is emitted for it.
      rest.from = std::min(rest.to, c.to);
    }
    if (rest.to > rest.from) out.push_back(rest);
  }
  return out;
}

// The scale sets the decimals: 100 keeps two, 1000 keeps three, as used for seconds and the
// availability percentage.
Json rounded(double value, double scale = 100) { return std::round(value * scale) / scale; }

Json meanOrNull(double sum, size_t count) {
  return count == 0 ? Json(nullptr) : rounded(sum / static_cast<double>(count));
}

// Takes its values as a copy, since it sorts them. An even count gives the mean of the middle two:
// 10, 20, 30, 40 give 25.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Json orNull(const std::optional<double>& value) { return value ? rounded(*value) : Json(nullptr); }

// The local weekday (Monday 0) and hour that a time falls in, and the local hour's ends.
struct LocalHour {
  int weekday = 0;
  int hour = 0;
  double from = 0;
  // An end before any record's time makes the first online record look its hour up.
  double to = -1;

  bool evening() const { return hour >= kEveningFromHour && hour < kEveningToHour; }
};

// Needs the time zone already loaded, which the builder's constructor sees to. The result holds t
// in [from, to), so a caller stepping to `to` moves forward.
LocalHour localHour(double t) {
  const auto second = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  localtime_r(&second, &tm);
  LocalHour h;
  // tm_wday counts from Sunday 0, so Sunday becomes (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
  h.weekday = (tm.tm_wday + kWeekdays - 1) % kWeekdays;
  h.hour = tm.tm_hour;
  // Stepping back by the local minutes and seconds also finds the hour's start in zones offset by
  // half an hour, where it is not a multiple of 3600.
  h.from = static_cast<double>(second - tm.tm_min * 60 - tm.tm_sec);
  h.to = h.from + kSecondsPerHour;
  return h;
}

// The seconds of the merged `intervals` in the evening ([0]) and at other times ([1]).
std::array<double, 2> eveningSplit(const std::vector<Interval>& intervals) {
  std::array<double, 2> split{};
  for (const Interval& i : intervals) {
    // Goes from one local hour's end to the next and looks each hour up anew, so a clock change
    // within the interval is followed. From 10:50 to 11:20 adds 600 s under hour 10, then 1200 s
    // under hour 11.
    for (double t = i.from; t < i.to;) {
      const LocalHour h = localHour(t);
      const double next = std::min(i.to, h.to);
      split[h.evening() ? 0 : 1] += next - t;
      t = next;
    }
  }
  return split;
}

// Running sums for one mean each of latency and loss. Latencies have their own count because a
// record may lack one: 20, 40 and an absent value give a mean of 30 over 3 records.
struct Cell {
  double latencySum = 0;
  size_t latencies = 0;
  double lossSum = 0;
  size_t records = 0;

  void add(const HistoryRecord& r) {
    if (r.latency) {
      latencySum += *r.latency;
      ++latencies;
    }
    lossSum += r.loss;
    ++records;
  }
};

// One result within the span. `result` points into the list handed to json(), so it must not
// outlive that call.
struct SpeedTest {
  double ts = 0;
  std::optional<double> down;
  std::optional<double> up;
  const Json* result = nullptr;  // the whole result, for its latency under load
};

// The latency figures a speed result carries when its test measured them under load.
constexpr const char* kLatencyKeys[] = {"idle_ms", "loaded_down_ms", "loaded_up_ms",
                                        "latency_increase_ms", "grade"};

// A missing key and a value that is not a number both give nullopt, so an incomplete result is
// still usable.
std::optional<double> number(const Json& result, const char* key) {
  const auto it = result.find(key);
  if (it == result.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The figures of one direction's results against the plan's `rate` (0: not set).
Json directionJSON(const std::vector<double>& values, double rate) {
  Json json = {
      {"tests", values.size()},
      {"median", orNull(median(values))},
      {"worst",
       values.empty() ? Json(nullptr) : rounded(*std::min_element(values.begin(), values.end()))}};
  // Without a plan rate the two shares are left out altogether; with a rate but no tests they are
  // null.
  if (rate <= 0) return json;
  for (const auto& [key, share] : {std::pair("below_50", 0.5), std::pair("below_80", 0.8)}) {
    // Strictly below, so a test at exactly the share does not count. With a rate of 100, results
    // of 40, 60 and 90 give below_50 = 33.33 and below_80 = 66.67.
    const auto below = std::count_if(values.begin(), values.end(),
                                     [&, share = share](double v) { return v < rate * share; });
    json[key] =
        values.empty()
            ? Json(nullptr)
            : rounded(100.0 * static_cast<double>(below) / static_cast<double>(values.size()));
  }
  return json;
}

}  // namespace

struct HistoryReportBuilder::Sums {
  HistorySpan span;
  double now = 0;
  double end = 0;  // of what can have been measured: the span's end or now, the earlier
  std::vector<LineEvent> events;
  std::vector<Interval> excluded;  // the line watch's outages and sleeps, merged
  size_t nextExcluded = 0;         // the first of them that may still overlap a record's time
  HistoryPeriodFinder periods;
  std::optional<double> last;  // the previous record's time
  double up = 0;               // seconds between records near enough, outside `excluded`
  std::array<std::array<Cell, kHours>, kWeekdays> grid;
  std::array<Cell, 2> parts;  // evening, rest
  LocalHour hour;             // of the latest record

  // The result may be reversed when the times lie outside the span; callers drop it or count it as
  // 0.
  Interval clipped(double from, double to) const {
    return {std::max(from, span.from), std::min(to, end)};
  }

  // Merged, so overlapping events of one kind count their shared seconds once. An ongoing event
  // runs to `now` before being clipped.
  std::vector<Interval> eventIntervals(LineEventKind kind) const {
    std::vector<Interval> out;
    for (const LineEvent& e : events) {
      if (e.kind == kind) out.push_back(clipped(e.start, e.end ? *e.end : now));
    }
    return merged(std::move(out));
  }

  // Counts [from, to) between two records as measured.
  void cover(double from, double to) {
    const Interval i = clipped(from, to);
    if (i.to <= i.from) return;
    while (nextExcluded < excluded.size() && excluded[nextExcluded].to <= i.from) ++nextExcluded;
    // Outage seconds are added as down time in json() and sleep counts as neither, so both come
    // off here. Records at 100 and 130 around an outage from 110 to 120 add 20 s.
    up += i.to - i.from - overlap(i.from, i.to, excluded, nextExcluded);
  }
};

HistoryReportBuilder::HistoryReportBuilder(const HistorySpan& span, double now,
                                           std::vector<LineEvent> events)
    : sums_(std::make_unique<Sums>()) {
  // localtime_r need not read the zone again: a zone changed since the last report counts.
  ::tzset();
  Sums& s = *sums_;
  s.span = span;
  s.now = now;
  // A span still running ends at `now`; one that starts after `now` becomes empty instead of
  // reversed.
  s.end = std::max(span.from, std::min(span.to, now));
  s.events = std::move(events);
  std::vector<Interval> excluded = s.eventIntervals(LineEventKind::kOutage);
  for (const Interval& i : s.eventIntervals(LineEventKind::kAsleep)) excluded.push_back(i);
  s.excluded = merged(std::move(excluded));
}

HistoryReportBuilder::HistoryReportBuilder(HistoryReportBuilder&&) noexcept = default;
HistoryReportBuilder::~HistoryReportBuilder() = default;

void HistoryReportBuilder::add(const HistoryRecord& r) {
  Sums& s = *sums_;
  if (r.ts < s.span.from || r.ts >= s.span.to) return;
  // Time is counted only between two records near enough: 1000 to 1290 adds 290 s, while 1290 to
  // 1600 is a gap of 310 s and adds nothing. Whether the records were online does not matter yet;
  // json() takes the offline runs off.
  if (s.last && r.ts - *s.last <= kMaxRecordGapSeconds) s.cover(*s.last, r.ts);
  s.last = r.ts;
  s.periods.add(r);
  // Offline records have already served the up time and the periods; the latency and loss means
  // are of online records only.
  if (!r.online) return;
  // Records come in order: the local hour is looked up once an hour, not once a record.
  if (r.ts < s.hour.from || r.ts >= s.hour.to) s.hour = localHour(r.ts);
  s.grid[s.hour.weekday][s.hour.hour].add(r);
  s.parts[s.hour.evening() ? 0 : 1].add(r);
}

Json HistoryReportBuilder::json(const std::vector<Json>& speedResults,
                                const ContractedPlan& plan) const {
  const Sums& s = *sums_;
  // A local copy, so json() changes nothing in the builder.
  double up = s.up;
  // The stretch after the newest record counts under the same gap limit: a last record at 9900
  // adds 100 s up to an end of 10000, but nothing up to 10300.
  if (s.last && s.end - *s.last <= kMaxRecordGapSeconds) {
    const Interval i = s.clipped(*s.last, s.end);
    // Searches from the first excluded interval, not from `nextExcluded`, which only cover()
    // moves.
    if (i.to > i.from) up += i.to - i.from - overlap(i.from, i.to, s.excluded);
  }

  // The outages: those found from records before the line watch, then the watch's own.
  Json outages = Json::array();
  std::vector<Interval> down;
  double recordDown = 0;
  // The search ends at the span's end, so an outage's duration does not run on to `now` in a past
  // span.
  for (HistoryPeriod p : outagesBeforeLineWatch(s.periods.outages(s.end), s.events)) {
    // Still going on at the end of a span that ended before now: it is shown up to that end.
    if (!p.end && s.end < s.now) p.end = s.end;
    const Interval i = s.clipped(p.start, p.end ? *p.end : s.end);
    recordDown += std::max(0.0, i.to - i.from);
    down.push_back(i);
    outages.push_back({{"start", p.start},
                       {"end", p.end ? Json(*p.end) : Json(nullptr)},
                       {"ongoing", !p.end},
                       {"duration", rounded(p.duration, 1000)},
                       {"cause", nullptr}});
  }
  Json lost = Json::object();
  for (const auto& [kind, name] : {std::pair(LineEventKind::kOutage, "outages"),
                                   std::pair(LineEventKind::kDegraded, "degraded"),
                                   std::pair(LineEventKind::kDnsFailing, "dns_failing"),
                                   std::pair(LineEventKind::kBlip, "blips")}) {
    size_t count = 0;
    for (const LineEvent& e : s.events) {
      if (e.kind != kind) continue;
      ++count;
      if (kind != LineEventKind::kOutage) continue;
      // The listed outage keeps its own start and full duration even where it reaches outside the
      // span; only the clipped part goes into `down`. The maximum keeps an ongoing outage that
      // starts after `now` from a negative duration.
      const double end = e.end ? *e.end : std::max(s.now, e.start);
      down.push_back(s.clipped(e.start, end));
      outages.push_back({{"start", e.start},
                         {"end", e.end ? Json(*e.end) : Json(nullptr)},
                         {"ongoing", !e.end},
                         {"duration", rounded(end - e.start, 1000)},
                         {"cause", e.cause}});
    }
    lost[name] = {{"count", count}};
    if (kind == LineEventKind::kDegraded || kind == LineEventKind::kDnsFailing) {
      lost[name]["seconds"] = rounded(length(s.eventIntervals(kind)), 1000);
    }
  }
  const std::vector<Interval> asleep = s.eventIntervals(LineEventKind::kAsleep);
  // Merging comes before cutting, as without() expects merged lists. Sleep within an outage is not
  // down time, so the total may be less than the listed durations together.
  const std::vector<Interval> downTimes = without(merged(std::move(down)), asleep);
  const double downSeconds = length(downTimes);
  // Replaces the count from the loop, which held the watch's outages only, with one that includes
  // those found from records.
  lost["outages"]["count"] = outages.size();
  lost["outages"]["seconds"] = rounded(downSeconds, 1000);
  // add() counted offline records' time as up, so the outages found from them come off here. The
  // watch's outages were already left out through `excluded`.
  up = std::max(0.0, up - recordDown);
  // Sleep and gaps in the records are in neither part, so they do not lower the percentage: 9990 s
  // up and 10 s down give 99.9.
  const double measured = up + downSeconds;

  // Speed tests of the span, against the plan.
  std::vector<SpeedTest> tests;
  for (const Json& result : speedResults) {
    const auto ts = number(result, "ts");
    if (!ts || *ts < s.span.from || *ts >= s.span.to) continue;
    tests.push_back({*ts, number(result, "down_mbps"), number(result, "up_mbps"), &result});
  }
  std::sort(tests.begin(), tests.end(),
            [](const SpeedTest& a, const SpeedTest& b) { return a.ts < b.ts; });
  // Collects one direction's figures from the tests `keep` accepts. A test lacking that figure is
  // passed over, so "tests" for down and up may differ.
  const auto values = [&](auto keep, std::optional<double> SpeedTest::*field) {
    std::vector<double> out;
    for (const SpeedTest& t : tests) {
      if (t.*field && keep(t)) out.push_back(*(t.*field));
    }
    return out;
  };
  const auto all = [](const SpeedTest&) { return true; };
  Json testList = Json::array();
  for (const SpeedTest& t : tests) {
    Json row = {{"ts", t.ts}, {"down_mbps", orNull(t.down)}, {"up_mbps", orNull(t.up)}};
    for (const char* key : kLatencyKeys) {
      const auto it = t.result->find(key);
      // Rows have the same keys whatever a result holds: a missing figure, or one neither number
      // nor text, becomes null.
      const bool kept = it != t.result->end() && (it->is_number() || it->is_string());
      row[key] = kept ? *it : Json(nullptr);
    }
    testList.push_back(std::move(row));
  }
  const auto rate = [](double mbps) { return mbps > 0 ? Json(mbps) : Json(nullptr); };
  Json speed = {
      {"plan", plan.downMbps > 0 || plan.upMbps > 0
                   ? Json{{"down_mbps", rate(plan.downMbps)}, {"up_mbps", rate(plan.upMbps)}}
                   : Json(nullptr)},
      {"tests", std::move(testList)},
      {"down", directionJSON(values(all, &SpeedTest::down), plan.downMbps)},
      {"up", directionJSON(values(all, &SpeedTest::up), plan.upMbps)}};

  Json latency = Json::array();
  Json loss = Json::array();
  Json records = Json::array();
  // Rows are weekdays from Monday, columns local hours from 0. A cell without records gives null
  // means and a count of 0.
  for (const auto& day : s.grid) {
    Json latencyDay = Json::array();
    Json lossDay = Json::array();
    Json recordsDay = Json::array();
    for (const Cell& c : day) {
      latencyDay.push_back(meanOrNull(c.latencySum, c.latencies));
      lossDay.push_back(meanOrNull(c.lossSum, c.records));
      recordsDay.push_back(c.records);
    }
    latency.push_back(std::move(latencyDay));
    loss.push_back(std::move(lossDay));
    records.push_back(std::move(recordsDay));
  }

  // Split after merging and removing sleep, so the two parts add up to the down seconds, apart
  // from rounding.
  const std::array<double, 2> outageSplit = eveningSplit(downTimes);
  Json evening = {{"from_hour", kEveningFromHour}, {"to_hour", kEveningToHour}};
  // Part 0 is the evening, the same order as `parts` and eveningSplit(); the three must agree.
  for (int part = 0; part < 2; ++part) {
    const Cell& c = s.parts[part];
    const auto inPart = [&](const SpeedTest& t) {
      return localHour(t.ts).evening() == (part == 0);
    };
    const std::vector<double> downs = values(inPart, &SpeedTest::down);
    const std::vector<double> ups = values(inPart, &SpeedTest::up);
    evening[part == 0 ? "evening" : "rest"] = {
        {"latency", meanOrNull(c.latencySum, c.latencies)},
        {"loss", meanOrNull(c.lossSum, c.records)},
        {"records", c.records},
        {"outage_seconds", rounded(outageSplit[part], 1000)},
        {"speed_tests", std::count_if(tests.begin(), tests.end(), inPart)},
        {"down_mbps", orNull(median(downs))},
        {"up_mbps", orNull(median(ups))}};
  }

  return {{"from", s.span.from},
          {"to", s.span.to},
          {"made", s.now},
          {"availability",
           {{"percent", measured > 0 ? rounded(100 * up / measured, 1000) : Json(nullptr)},
            {"up_seconds", rounded(up, 1000)},
            {"down_seconds", rounded(downSeconds, 1000)},
            {"measured_seconds", rounded(measured, 1000)},
            {"asleep_seconds", rounded(length(asleep), 1000)}}},
          {"outages", std::move(outages)},
          {"lost", std::move(lost)},
          {"speed", std::move(speed)},
          {"grid",
           {{"statistic", "mean"},
            {"latency", std::move(latency)},
            {"loss", std::move(loss)},
            {"records", std::move(records)}}},
          {"evening", std::move(evening)}};
}

Json historyReport(const std::string& dir, const HistorySpan& span, double now,
                   const ContractedPlan& plan) {
  // The events are read before the scan because the builder needs them before its first record.
  HistoryReportBuilder report(span, now, readLineEvents(dir, span.from, span.to));
  scanHistory(dir, span.from, span.to, [&](const HistoryRecord& r) { report.add(r); });
  // The results are not narrowed to the span here, as json() does that itself. The temporary list
  // lives until the call returns, which keeps the pointers in SpeedTest valid.
  return report.json(readSpeedResults(dir), plan);
}

}  // namespace quillon
