#include "gui_other/export_routes.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "gui_other/history_routes.h"
#include "history/latency_probes.h"
#include "history/query.h"
#include "history/sqlite.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "process/log.h"

namespace quillon {
namespace {

// One value of a row.
struct Cell {
  enum class Kind { kAbsent, kFlag, kNumber, kTime, kText };
  Kind kind = Kind::kAbsent;
  double number = 0;      // kFlag: 0 or 1; kTime: Unix seconds
  std::string_view text;  // kText

  static constexpr Cell flag(bool value) { return {Kind::kFlag, value ? 1.0 : 0.0, {}}; }
  static constexpr Cell of(double value) { return {Kind::kNumber, value, {}}; }
  static constexpr Cell of(const std::optional<double>& value) {
    return value ? of(*value) : Cell{};
  }
  static constexpr Cell time(double unixSeconds) { return {Kind::kTime, unixSeconds, {}}; }
  static constexpr Cell of(std::string_view value) { return {Kind::kText, 0, value}; }
};

// The columns of the records' export, CSV and JSON alike: its name, and its value in a record.
struct RecordColumn {
  std::string_view name;
  Cell (*value)(const HistoryRecord&);
};

template <size_t kProbe>
Cell probeCell(const HistoryRecord& r) {
  return Cell::of(r.probes[kProbe]);
}

static_assert(kLatencyProbes.size() == 3, "one column per probe");
constexpr RecordColumn kRecordColumns[] = {
    {"time", [](const HistoryRecord& r) { return Cell::time(r.ts); }},
    {"ts", [](const HistoryRecord& r) { return Cell::of(r.ts); }},
    {"online", [](const HistoryRecord& r) { return Cell::flag(r.online); }},
    {"latency_ms", [](const HistoryRecord& r) { return Cell::of(r.latency); }},
    {"loss_percent", [](const HistoryRecord& r) { return Cell::of(r.loss); }},
    {"latency_min_ms", [](const HistoryRecord& r) { return Cell::of(r.latencyMin); }},
    {"latency_p95_ms", [](const HistoryRecord& r) { return Cell::of(r.latencyP95); }},
    {"jitter_ms", [](const HistoryRecord& r) { return Cell::of(r.jitter); }},
    {kLatencyProbes[0].series, probeCell<0>},
    {kLatencyProbes[1].series, probeCell<1>},
    {kLatencyProbes[2].series, probeCell<2>},
    {"dns_ok", [](const HistoryRecord& r) { return Cell::flag(r.dnsOk); }},
    {"dns_ms", [](const HistoryRecord& r) { return Cell::of(r.dnsMs); }},
    {"http_ok", [](const HistoryRecord& r) { return Cell::flag(r.httpOk); }},
    {"http_ms", [](const HistoryRecord& r) { return Cell::of(r.httpMs); }},
    {"signal_percent", [](const HistoryRecord& r) { return Cell::of(r.signal); }},
    {"bw_up_bytes_per_s", [](const HistoryRecord& r) { return Cell::of(r.bwUp); }},
    {"bw_down_bytes_per_s", [](const HistoryRecord& r) { return Cell::of(r.bwDown); }},
    {"uploaded", [](const HistoryRecord& r) { return Cell::flag(r.uploaded); }},
};

// The page cache of the export's connection (SQLite's default is 2,000 KiB).
constexpr char kExportCache[] = "PRAGMA cache_size = -256";

// The lists of outagesJSON, by the kind of their rows.
constexpr std::pair<std::string_view, std::string_view> kPeriodLists[] = {
    {"outages", "outage"},    {"blips", "blip"},    {"dns_failing", "dns_failing"},
    {"degraded", "degraded"}, {"asleep", "asleep"}, {"cloud_unreachable", "cloud_unreachable"},
};

// "2026-12-17T10:00:05Z": the second `unixSeconds` falls in. False for a time gmtime cannot take.
bool appendTime(std::string& out, double unixSeconds) {
  const auto seconds = static_cast<time_t>(std::floor(unixSeconds));
  tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec);
  return true;
}

// A field of RFC 4180: quoted, its quotes doubled, only when it holds a comma, quote or line end.
void appendCsvText(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendCell(std::string& out, ExportFormat format, const Cell& cell) {
  const bool json = format == ExportFormat::kJson;
  const bool finite = std::isfinite(cell.number);
  switch (cell.kind) {
    case Cell::Kind::kFlag:
      out += cell.number != 0 ? "true" : "false";
      return;
    case Cell::Kind::kNumber:
      if (!finite) break;
      fmt::format_to(std::back_inserter(out), "{}", cell.number);
      return;
    case Cell::Kind::kTime: {
      if (!finite) break;
      const size_t at = out.size();
      if (json) out += '"';
      if (!appendTime(out, cell.number)) {
        out.resize(at);
        break;
      }
      if (json) out += '"';
      return;
    }
    case Cell::Kind::kText:
      if (json) {
        out += encodeJSON(Json(std::string(cell.text)));
      } else {
        appendCsvText(out, cell.text);
      }
      return;
    case Cell::Kind::kAbsent:
      break;
  }
  if (json) out += "null";
}

// A table written as CSV or as a JSON array of objects into a buffer that goes out whenever it
// holds kExportChunkBytes, so the memory a download takes does not grow with its length.
class TableStream {
 public:
  TableStream(HttpResponse& response, ExportFormat format, std::vector<std::string_view> names)
      : response_(response), format_(format), names_(std::move(names)) {
    buffer_.reserve(kExportChunkBytes + 4096);
    if (format_ == ExportFormat::kJson) {
      buffer_ += '[';
      return;
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i > 0) buffer_ += ',';
      appendCsvText(buffer_, names_[i]);
    }
    buffer_ += "\r\n";
  }

  // The client has gone: what is left need not be written.
  bool gone() const { return gone_; }

  void beginRow() {
    column_ = 0;
    if (format_ == ExportFormat::kJson) buffer_ += rows_ == 0 ? "\n{" : ",\n{";
  }

  void cell(const Cell& value) {
    if (format_ == ExportFormat::kJson) {
      if (column_ > 0) buffer_ += ',';
      buffer_ += '"';
      buffer_ += names_[column_];
      buffer_ += "\":";
    } else if (column_ > 0) {
      buffer_ += ',';
    }
    appendCell(buffer_, format_, value);
    ++column_;
  }

  void endRow() {
    buffer_ += format_ == ExportFormat::kJson ? "}" : "\r\n";
    ++rows_;
    if (buffer_.size() >= kExportChunkBytes) flush();
  }

  // Ends the table: whole with its length when nothing has gone out yet, else as the last piece.
  void finish() {
    if (format_ == ExportFormat::kJson) buffer_ += rows_ == 0 ? "]\n" : "\n]\n";
    if (!sent_) {
      response_.send(200, buffer_);
    } else if (!gone_) {
      flush();
    }
  }

  // Ends the download failed: a 500 with the cause while nothing has gone out, else a stream that
  // never ends properly, so the client cannot take the part it got for the whole.
  void fail(const Status& failure) {
    logf("history export: {}", failure.message());
    if (sent_) {
      response_.abortStream();
      return;
    }
    response_.removeHeader("Content-Disposition");
    response_.sendText(500, failure.message());
  }

 private:
  void flush() {
    sent_ = true;
    if (!response_.writeChunk(buffer_)) gone_ = true;
    buffer_.clear();
  }

  HttpResponse& response_;
  ExportFormat format_;
  std::vector<std::string_view> names_;
  std::string buffer_;
  size_t column_ = 0;
  size_t rows_ = 0;
  bool sent_ = false;
  bool gone_ = false;
};

// The periods of `found` (outagesJSON), one row each, oldest start first.
void sendPeriods(HttpResponse& response, ExportFormat format, const Json& found) {
  struct Row {
    std::string_view kind;
    const Json* period;
  };
  std::vector<Row> rows;
  for (const auto& [list, kind] : kPeriodLists) {
    const auto it = found.find(list);
    if (it == found.end()) continue;
    for (const Json& period : *it) rows.push_back({kind, &period});
  }
  const auto number = [](const Json& period, const char* key) {
    const auto it = period.find(key);
    return it != period.end() && it->is_number() ? std::optional(it->get<double>()) : std::nullopt;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return number(*a.period, "start").value_or(0) < number(*b.period, "start").value_or(0);
  });
  TableStream table(response, format,
                    {"kind", "start", "end", "duration_s", "cause", "loss_percent"});
  for (const Row& row : rows) {
    const Json& p = *row.period;
    const auto cause = p.find("cause");
    const auto end = number(p, "end");
    table.beginRow();
    table.cell(Cell::of(row.kind));
    table.cell(Cell::time(number(p, "start").value_or(0)));
    table.cell(end ? Cell::time(*end) : Cell{});
    table.cell(Cell::of(number(p, "duration")));
    table.cell(cause != p.end() && cause->is_string()
                   ? Cell::of(std::string_view(cause->get_ref<const std::string&>()))
                   : Cell{});
    table.cell(Cell::of(number(p, "loss")));
    table.endRow();
  }
  table.finish();
}

// "2026-12-17": the local date of `unixSeconds`.
std::string localDate(double unixSeconds) {
  const auto seconds = static_cast<time_t>(std::floor(unixSeconds));
  tm local{};
  // As mktime does for the span's dates: the zone may have changed since the process began.
  tzset();
  if (localtime_r(&seconds, &local) == nullptr) return "unknown";
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

void streamRecords(HttpResponse& response, ExportFormat format, const RecordScan& scan) {
  std::vector<std::string_view> names;
  for (const RecordColumn& column : kRecordColumns) names.push_back(column.name);
  TableStream table(response, format, std::move(names));
  const Status scanned = scan([&](const HistoryRecord& record) {
    if (table.gone()) return;
    table.beginRow();
    for (const RecordColumn& column : kRecordColumns) table.cell(column.value(record));
    table.endRow();
  });
  if (!scanned.ok()) {
    table.fail(scanned);
    return;
  }
  table.finish();
}

void historyExport(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  const double now = unixNow();
  const Result<HistorySpan> span =
      historySpan(request.query("range"), request.query("from"), request.query("to"), now);
  if (!span.ok()) {
    response.sendText(400, span.message());
    return;
  }
  const std::string formatName = request.query("format");
  if (formatName != "csv" && formatName != "json") {
    response.sendText(400, "format must be csv or json");
    return;
  }
  const ExportFormat format = formatName == "csv" ? ExportFormat::kCsv : ExportFormat::kJson;
  std::string what = request.query("what");
  if (what.empty()) what = "records";
  if (what != "records" && what != "outages") {
    response.sendText(400, "what must be records or outages");
    return;
  }
  response.setHeader("Content-Type", format == ExportFormat::kCsv
                                         ? "text/csv; charset=utf-8; header=present"
                                         : "application/json; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // The span's last second names the last day: a span to a date ends at the next midnight.
  response.setHeader("Content-Disposition",
                     fmt::format("attachment; filename=\"quillon-{}-{}_{}.{}\"",
                                 what == "records" ? "history" : "outages", localDate(span->from),
                                 localDate(std::max(span->from, span->to - 1)), formatName));
  const std::string dir = historyDir();
  if (what == "outages") {
    sendPeriods(response, format, outagesJSON(dir, span->from, span->to, now));
    return;
  }
  streamRecords(response, format, [&](const auto& visit) {
    Result<Database> db = openHistoryReader(dir);
    if (!db.ok()) {
      // No database yet is a history without records; one that cannot be opened is a failure.
      std::error_code ec;
      if (!std::filesystem::exists(historyDatabasePath(dir), ec) && !ec) return Status();
      return db.status();
    }
    // One pass in order reads each page once: a small cache keeps the agent's memory flat.
    if (Status s = db->exec(kExportCache); !s.ok()) return Status::error("history " + s.message());
    return scanHistory(*db, {{span->from, span->to}}, visit);
  });
}

}  // namespace quillon
