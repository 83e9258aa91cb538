// The Control Center's history export: every record of a span, or its outages and periods, as a
// CSV or JSON download.
#pragma once

#include <cstddef>
#include <functional>

#include "history/store.h"
#include "platform/http_server.h"
#include "platform/result.h"

namespace quillon {

// GET /api/history/export?range=1h|24h|7d|30d or from=...&to=... (as historySpan takes them),
// format=csv|json, what=records (the default) or outages.
//
// records: every record of the span, oldest first, streamed as the history is read. CSV (RFC
// 4180: CRLF, a header row, fields quoted only where they must be) or one JSON array of objects
// with the same keys; an absent value is an empty field or null. Columns: time (ISO 8601 UTC,
// whole seconds), ts (Unix seconds as stored, with their fraction), online, latency_ms,
// loss_percent, one per probe (probe_cloudflare, probe_google, probe_quad9; ms), dns_ok, dns_ms,
// http_ok, http_ms, signal_percent, bw_up_bytes_per_s, bw_down_bytes_per_s, uploaded.
// outages: what /api/outages finds in the span, one row per period, oldest start first: kind
// (outage, blip, dns_failing, degraded, asleep, cloud_unreachable), start, end (empty or null
// while ongoing), duration_s, cause (outages the line watch measured), loss_percent (degraded).
//
// Content-Disposition names the file by the local dates of the span's first and last second:
// quillon-history-2026-11-17_2026-12-17.csv, quillon-outages-....json. A bad span, format or what:
// 400 with the error text. A history that cannot be read: 500 with the error text while nothing
// has been sent, else the stream is aborted (a broken download); either is logged.
void historyExport(HttpRequest& request, HttpResponse& response);

// The body goes out in pieces of at least this many bytes (the last one shorter); a body that
// fits in one piece is sent whole, with its length.
inline constexpr size_t kExportChunkBytes = 32 * 1024;

enum class ExportFormat { kCsv, kJson };

// Calls `visit` with each record, oldest first; an error ends the scan.
using RecordScan = std::function<Status(const std::function<void(const HistoryRecord&)>& visit)>;

// Sends the records `scan` visits in `format` as historyExport does, with the headers already set
// on `response`: a scan failure before the first piece went out is answered 500 with its text,
// after it the stream is aborted; either is logged once.
void streamRecords(HttpResponse& response, ExportFormat format, const RecordScan& scan);

}  // namespace quillon
