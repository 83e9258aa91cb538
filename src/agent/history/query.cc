#include "history/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "history/latency_probes.h"
#include "history/schema.h"

namespace quillon {
namespace {

using Value = std::optional<double> (*)(const HistoryRecord&);

struct Series {
  const char* name;
  const char* column;  // of the table records
  Value value;
};

static_assert(kLatencyProbes.size() == std::tuple_size_v<decltype(HistoryRecord::probes)>,
              "a history record keeps one latency per probe");

constexpr const char* kProbeColumns[] = {"probe1", "probe2", "probe3"};
static_assert(std::size(kProbeColumns) == kLatencyProbes.size(), "a column per probe");

template <size_t Probe>
std::optional<double> probeLatency(const HistoryRecord& r) {
  return r.probes[Probe];
}

// The series in the order of the reply's documentation, one per probe after loss.
template <size_t... Probe>
constexpr auto makeSeries(std::index_sequence<Probe...>) {
  return std::array<Series, 10 + sizeof...(Probe)>{{
      {"latency", "latency", [](const HistoryRecord& r) { return r.latency; }},
      {"latency_min", "latency_min", [](const HistoryRecord& r) { return r.latencyMin; }},
      {"latency_p95", "latency_p95", [](const HistoryRecord& r) { return r.latencyP95; }},
      {"jitter", "jitter", [](const HistoryRecord& r) { return r.jitter; }},
      {"loss", "loss", [](const HistoryRecord& r) -> std::optional<double> { return r.loss; }},
      {kLatencyProbes[Probe].series, kProbeColumns[Probe], &probeLatency<Probe>}...,
      {"dns_ms", "dns_ms", [](const HistoryRecord& r) { return r.dnsMs; }},
      {"http_ms", "http_ms", [](const HistoryRecord& r) { return r.httpMs; }},
      {"signal", "signal", [](const HistoryRecord& r) { return r.signal; }},
      {"bw_up", "bw_up", [](const HistoryRecord& r) -> std::optional<double> { return r.bwUp; }},
      {"bw_down", "bw_down",
       [](const HistoryRecord& r) -> std::optional<double> { return r.bwDown; }},
  }};
}

constexpr auto kSeries = makeSeries(std::make_index_sequence<kLatencyProbes.size()>());

struct Bucket {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
  size_t count = 0;
};

// The sums of a range of spans (schema.h): the span, its records, and per series of kSeries its
// least value, sum, greatest value and count.
const std::string& spansQuery() {
  static const std::string sql = [] {
    std::string text = "SELECT span, records";
    for (const Series& s : kSeries) {
      text += fmt::format(", {0}_min, {0}_sum, {0}_max, {0}_n", s.column);
    }
    return text + " FROM spans WHERE span >= ?1 AND span <= ?2 ORDER BY span";
  }();
  return sql;
}

// Two decimals are more than a chart can show, and keep the reply small.
Json rounded(double value) { return std::round(value * 100) / 100; }

}  // namespace

const std::string& historyRangeError() {
  static const std::string text = [] {
    std::string names;
    for (const HistoryRange& range : kHistoryRanges) {
      if (!names.empty()) names += ", ";
      names += range.name;
    }
    return "range must be one of " + names;
  }();
  return text;
}

std::optional<double> historyRangeSeconds(std::string_view name) {
  for (const HistoryRange& range : kHistoryRanges) {
    if (range.name == name) return range.seconds;
  }
  return std::nullopt;
}

namespace {

// The value of `n` digits of `text` at `at`; nullopt when any is not a digit.
std::optional<int> digits(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Unix seconds of one end of a span; `end` moves a date to the end of its day.
std::optional<double> spanEnd(std::string_view text, bool end) {
  constexpr size_t kDate = 10;  // YYYY-MM-DD
  constexpr size_t kTime = 20;  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != kDate && text.size() != kTime) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !month || !day || *year < 1970 || *month < 1 || *month > 12 || *day < 1) {
    return std::nullopt;
  }
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  if (text.size() == kDate) {
    // Local midnight, whatever the offset that day; mktime normalises the day after the last.
    if (end) ++tm.tm_mday;
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    if (local == -1) return std::nullopt;
    return static_cast<double>(local);
  }
  if (text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') return std::nullopt;
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return static_cast<double>(::timegm(&tm));
}

}  // namespace

Result<HistorySpan> historySpan(std::string_view range, std::string_view from, std::string_view to,
                                double now) {
  if (!range.empty() && (!from.empty() || !to.empty())) {
    return Status::error("give either range or from and to");
  }
  if (from.empty() && to.empty()) {
    const auto seconds = historyRangeSeconds(range);
    if (!seconds) return Status::error(historyRangeError());
    return HistorySpan{now - *seconds, now, std::string(range)};
  }
  if (from.empty() || to.empty()) return Status::error("from and to go together");
  HistorySpan span;
  for (const auto& [name, text, end, out] :
       {std::tuple("from", from, false, &span.from), std::tuple("to", to, true, &span.to)}) {
    const auto seconds = spanEnd(text, end);
    if (!seconds) {
      return Status::error(
          fmt::format("{} must be a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ)", name));
    }
    *out = *seconds;
  }
  if (span.from >= span.to) return Status::error("from must be before to");
  return span;
}

struct HistorySeriesBuilder::Buckets {
  double from = 0;
  double to = 0;
  double step = 0;
  size_t used = 0;
  std::vector<std::array<Bucket, kSeries.size()>> cells;

  // Where bucket i begins. Buckets of a span or longer begin where a span does (but the first, at
  // `from`), so the database's sums fill them whole and only the spans at the range's ends are
  // read record by record.
  double start(size_t i) const {
    const double nominal = from + static_cast<double>(i) * step;
    if (i == 0 || step < kHistorySpanSeconds) return nominal;
    return std::floor(nominal / kHistorySpanSeconds) * kHistorySpanSeconds;
  }
  // The bucket of a time not before `from`. A start moved back by less than a span, at most one
  // step, can only take a time from the bucket before it.
  size_t index(double ts) const {
    size_t i = std::min(cells.size() - 1, static_cast<size_t>((ts - from) / step));
    if (i + 1 < cells.size() && ts >= start(i + 1)) ++i;
    return i;
  }
};

HistorySeriesBuilder::HistorySeriesBuilder(double from, double to, double minStep)
    : buckets_(std::make_unique<Buckets>()) {
  const double span = std::max(to - from, 1.0);
  buckets_->from = from;
  buckets_->to = to;
  buckets_->step = std::max(span / kMaxHistoryPoints, minStep);
  buckets_->cells.resize(
      std::min(kMaxHistoryPoints, static_cast<size_t>(std::ceil(span / buckets_->step - 1e-9))));
}

HistorySeriesBuilder::HistorySeriesBuilder(HistorySeriesBuilder&&) noexcept = default;
HistorySeriesBuilder::~HistorySeriesBuilder() = default;

void HistorySeriesBuilder::add(const HistoryRecord& r) {
  Buckets& b = *buckets_;
  if (r.ts < b.from || r.ts >= b.to || b.cells.empty()) return;
  const size_t index = b.index(r.ts);
  ++b.used;
  for (size_t s = 0; s < kSeries.size(); ++s) {
    const std::optional<double> value = kSeries[s].value(r);
    if (!value) continue;
    Bucket& cell = b.cells[index][s];
    cell.min = std::min(cell.min, *value);
    cell.max = std::max(cell.max, *value);
    cell.sum += *value;
    ++cell.count;
  }
}

Status HistorySeriesBuilder::addStored(const std::string& dir) {
  Buckets& b = *buckets_;
  if (b.cells.empty()) return {};
  Result<Database> db = openHistoryReader(dir);
  if (!db.ok()) return db.status();
  // One read transaction: the spans and the records read are of the same moment.
  if (Status s = db->exec("BEGIN"); !s.ok()) return Status::error("history " + s.message());
  Result<Statement> select = db->prepare(spansQuery());
  if (!select.ok()) return Status::error("history " + select.message());
  select->bind(1, static_cast<int64_t>(std::floor(b.from / kHistorySpanSeconds)))
      .bind(2, static_cast<int64_t>(std::floor(b.to / kHistorySpanSeconds)));
  // Spans that straddle a bucket's edge or the range's are added record by record.
  std::vector<int64_t> split;
  for (;;) {
    const Result<bool> row = select->step();
    if (!row.ok()) return Status::error("history " + row.message());
    if (!*row) break;
    const int64_t span = select->integer(0);
    const double start = static_cast<double>(span) * kHistorySpanSeconds;
    const double end = start + kHistorySpanSeconds;
    if (start < b.from || end > b.to || b.index(start) != b.index(std::nextafter(end, start))) {
      split.push_back(span);
      continue;
    }
    auto& cells = b.cells[b.index(start)];
    b.used += static_cast<size_t>(select->integer(1));
    for (size_t s = 0; s < kSeries.size(); ++s) {
      const int column = 2 + 4 * static_cast<int>(s);
      const int64_t count = select->integer(column + 3);
      if (count == 0) continue;
      Bucket& cell = cells[s];
      cell.min = std::min(cell.min, select->real(column));
      cell.sum += select->real(column + 1);
      cell.max = std::max(cell.max, select->real(column + 2));
      cell.count += static_cast<size_t>(count);
    }
  }
  std::vector<std::pair<double, double>> ranges;
  for (int64_t span : split) {
    const double start = static_cast<double>(span) * kHistorySpanSeconds;
    ranges.emplace_back(std::max(start, b.from), std::min(start + kHistorySpanSeconds, b.to));
  }
  return scanHistory(*db, ranges, [this](const HistoryRecord& r) { add(r); });
}

Json HistorySeriesBuilder::json() const {
  const Buckets& b = *buckets_;
  Json times = Json::array();
  for (size_t i = 0; i < b.cells.size(); ++i) {
    times.push_back(rounded(b.start(i)));
  }
  Json series = Json::object();
  for (size_t s = 0; s < kSeries.size(); ++s) {
    Json min = Json::array();
    Json mean = Json::array();
    Json max = Json::array();
    for (const auto& cells : b.cells) {
      const Bucket& c = cells[s];
      min.push_back(c.count ? rounded(c.min) : Json(nullptr));
      mean.push_back(c.count ? rounded(c.sum / static_cast<double>(c.count)) : Json(nullptr));
      max.push_back(c.count ? rounded(c.max) : Json(nullptr));
    }
    series[kSeries[s].name] = {
        {"min", std::move(min)}, {"mean", std::move(mean)}, {"max", std::move(max)}};
  }
  Json probes = Json::array();
  for (const LatencyProbe& probe : kLatencyProbes) {
    probes.push_back({{"series", probe.series}, {"host", probe.host}, {"label", probe.label}});
  }
  return {{"from", b.from},
          {"to", b.to},
          {"step", b.step},
          {"t", std::move(times)},
          {"records", b.used},
          {"series", std::move(series)},
          {"probes", std::move(probes)},
          {"definitions", {{"latency_p95", kLatencyP95Definition}, {"jitter", kJitterDefinition}}}};
}

void HistoryPeriodFinder::Runs::add(const HistoryRecord& r, bool keep, double last, bool first) {
  const bool near = !first && r.ts - last <= kMaxRecordGapSeconds;
  const auto close = [&](double end) {
    open->end = end;
    open->duration = end - open->start;
    closed.push_back(*open);
    open.reset();
  };
  if (keep) {
    if (open && !near) close(last);
    if (!open) open = HistoryPeriod{r.ts, std::nullopt, 0, 0};
    ++open->records;
  } else if (open) {
    close(near ? r.ts : last);
  }
}

std::vector<HistoryPeriod> HistoryPeriodFinder::Runs::finish(double now, double last) const {
  std::vector<HistoryPeriod> periods = closed;
  if (open) {
    HistoryPeriod p = *open;
    if (now - last <= kMaxRecordGapSeconds) {
      p.duration = std::max(0.0, now - p.start);
    } else {
      p.end = last;
      p.duration = last - p.start;
    }
    periods.push_back(p);
  }
  return periods;
}

void HistoryPeriodFinder::add(const HistoryRecord& r) {
  outages_.add(r, !r.online, last_, first_);
  unreachable_.add(r, r.online && !r.uploaded, last_, first_);
  last_ = r.ts;
  first_ = false;
}

std::vector<HistoryPeriod> HistoryPeriodFinder::outages(double now) const {
  return outages_.finish(now, last_);
}

std::vector<HistoryPeriod> HistoryPeriodFinder::cloudUnreachable(double now) const {
  return unreachable_.finish(now, last_);
}

std::vector<HistoryPeriod> outagesBeforeLineWatch(const std::vector<HistoryPeriod>& outages,
                                                  const std::vector<LineEvent>& events) {
  std::vector<HistoryPeriod> before;
  for (const HistoryPeriod& p : outages) {
    if (events.empty() || (p.end && *p.end <= events.front().start)) before.push_back(p);
  }
  return before;
}

Json periodsJSON(const std::vector<HistoryPeriod>& periods) {
  Json list = Json::array();
  for (const HistoryPeriod& p : periods) {
    list.push_back({{"start", p.start},
                    {"end", p.end ? Json(*p.end) : Json(nullptr)},
                    {"ongoing", !p.end},
                    {"duration", std::round(p.duration * 1000) / 1000},
                    {"records", p.records}});
  }
  return list;
}

namespace {

// The list of /api/outages that holds events of `kind`.
const char* periodListName(LineEventKind kind) {
  switch (kind) {
    case LineEventKind::kOutage:
      return "outages";
    case LineEventKind::kBlip:
      return "blips";
    case LineEventKind::kDnsFailing:
      return "dns_failing";
    case LineEventKind::kDegraded:
      return "degraded";
    case LineEventKind::kAsleep:
      return "asleep";
  }
  return "outages";
}

}  // namespace

Json lineEventsJSON(const std::vector<LineEvent>& events, double now) {
  Json lists = Json::object();
  for (LineEventKind kind :
       {LineEventKind::kOutage, LineEventKind::kBlip, LineEventKind::kDnsFailing,
        LineEventKind::kDegraded, LineEventKind::kAsleep}) {
    lists[periodListName(kind)] = Json::array();
  }
  for (const LineEvent& e : events) {
    const double end = e.end ? *e.end : std::max(now, e.start);
    Json period = {{"start", e.start},
                   {"end", e.end ? Json(*e.end) : Json(nullptr)},
                   {"ongoing", !e.end},
                   {"duration", std::round((end - e.start) * 1000) / 1000}};
    if (e.kind == LineEventKind::kOutage) period["cause"] = e.cause;
    if (e.kind == LineEventKind::kDegraded) {
      period["loss"] = e.lossPercent ? Json(*e.lossPercent) : Json(nullptr);
    }
    lists[periodListName(e.kind)].push_back(std::move(period));
  }
  return lists;
}

}  // namespace quillon
