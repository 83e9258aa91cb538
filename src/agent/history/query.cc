#include "history/query.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quillon {
namespace {

struct NamedRange {
  std::string_view name;
  double seconds;
};
constexpr NamedRange kRanges[] = {
    {"1h", 3600}, {"24h", 86400}, {"7d", 7 * 86400}, {"30d", 30 * 86400}};

using Value = std::optional<double> (*)(const HistoryRecord&);

struct Series {
  const char* name;
  Value value;
};

const std::array<Series, 10> kSeries = {{
    {"latency", [](const HistoryRecord& r) { return r.latency; }},
    {"loss", [](const HistoryRecord& r) -> std::optional<double> { return r.loss; }},
    {"probe_cloudflare", [](const HistoryRecord& r) { return r.probes[0]; }},
    {"probe_google", [](const HistoryRecord& r) { return r.probes[1]; }},
    {"probe_quad9", [](const HistoryRecord& r) { return r.probes[2]; }},
    {"dns_ms", [](const HistoryRecord& r) { return r.dnsMs; }},
    {"http_ms", [](const HistoryRecord& r) { return r.httpMs; }},
    {"signal", [](const HistoryRecord& r) { return r.signal; }},
    {"bw_up", [](const HistoryRecord& r) -> std::optional<double> { return r.bwUp; }},
    {"bw_down", [](const HistoryRecord& r) -> std::optional<double> { return r.bwDown; }},
}};

struct Bucket {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
  size_t count = 0;
};

// Two decimals are more than a chart can show, and keep the reply small.
Json rounded(double value) { return std::round(value * 100) / 100; }

template <class Keep>
std::vector<HistoryPeriod> findPeriods(const std::vector<HistoryRecord>& records, double now,
                                       Keep keep) {
  std::vector<HistoryPeriod> periods;
  std::optional<HistoryPeriod> open;
  double last = 0;
  const auto close = [&](double end) {
    open->end = end;
    open->duration = end - open->start;
    periods.push_back(*open);
    open.reset();
  };
  for (const HistoryRecord& r : records) {
    const bool near = r.ts - last <= kMaxRecordGapSeconds;
    if (keep(r)) {
      if (open && !near) close(last);
      if (!open) open = HistoryPeriod{r.ts, std::nullopt, 0, 0};
      ++open->records;
    } else if (open) {
      close(near ? r.ts : last);
    }
    last = r.ts;
  }
  if (open) {
    if (now - last <= kMaxRecordGapSeconds) {
      open->duration = std::max(0.0, now - open->start);
      periods.push_back(*open);
    } else {
      close(last);
    }
  }
  return periods;
}

}  // namespace

std::optional<double> historyRangeSeconds(std::string_view name) {
  for (const NamedRange& range : kRanges) {
    if (range.name == name) return range.seconds;
  }
  return std::nullopt;
}

Json historySeries(const std::vector<HistoryRecord>& records, double from, double to,
                   double minStep) {
  const double span = std::max(to - from, 1.0);
  const double step = std::max(span / kMaxHistoryPoints, minStep);
  const size_t count =
      std::min(kMaxHistoryPoints, static_cast<size_t>(std::ceil(span / step - 1e-9)));
  std::vector<std::array<Bucket, kSeries.size()>> buckets(count);
  size_t used = 0;
  for (const HistoryRecord& r : records) {
    if (r.ts < from || r.ts >= to) continue;
    const size_t index = std::min(count - 1, static_cast<size_t>((r.ts - from) / step));
    ++used;
    for (size_t s = 0; s < kSeries.size(); ++s) {
      const std::optional<double> value = kSeries[s].value(r);
      if (!value) continue;
      Bucket& b = buckets[index][s];
      b.min = std::min(b.min, *value);
      b.max = std::max(b.max, *value);
      b.sum += *value;
      ++b.count;
    }
  }
  Json times = Json::array();
  for (size_t i = 0; i < count; ++i) times.push_back(rounded(from + static_cast<double>(i) * step));
  Json series = Json::object();
  for (size_t s = 0; s < kSeries.size(); ++s) {
    Json min = Json::array();
    Json mean = Json::array();
    Json max = Json::array();
    for (const auto& bucket : buckets) {
      const Bucket& b = bucket[s];
      min.push_back(b.count ? rounded(b.min) : Json(nullptr));
      mean.push_back(b.count ? rounded(b.sum / static_cast<double>(b.count)) : Json(nullptr));
      max.push_back(b.count ? rounded(b.max) : Json(nullptr));
    }
    series[kSeries[s].name] = {{"min", std::move(min)}, {"mean", std::move(mean)},
                               {"max", std::move(max)}};
  }
  return {{"from", from},   {"to", to},          {"step", step},
          {"t", times},     {"records", used},   {"series", std::move(series)}};
}

std::vector<HistoryPeriod> findOutages(const std::vector<HistoryRecord>& records, double now) {
  return findPeriods(records, now, [](const HistoryRecord& r) { return !r.online; });
}

std::vector<HistoryPeriod> findCloudUnreachable(const std::vector<HistoryRecord>& records,
                                                double now) {
  return findPeriods(records, now,
                     [](const HistoryRecord& r) { return r.online && !r.uploaded; });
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

}  // namespace quillon
