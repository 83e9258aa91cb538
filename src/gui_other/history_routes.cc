#include "gui_other/history_routes.h"

#include <chrono>
#include <optional>
#include <string>

#include "bridge/reply.h"
#include "embedded/history.html.h"
#include "history/query.h"
#include "history/store.h"
#include "platform/html.h"
#include "process/config.h"
#include "process/identity.h"

namespace quillon {
namespace {

constexpr char kRangeError[] = "range must be one of 1h, 24h, 7d, 30d";
// A bucket shorter than two telemetry intervals would leave every other one empty.
constexpr int64_t kIntervalsPerBucket = 2;

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The range of a GET request, or nullopt after answering it with the error.
std::optional<double> requestedRange(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  if (request.method() != "GET") {
    response.sendText(405, "method");
    return std::nullopt;
  }
  const auto seconds = historyRangeSeconds(request.query("range"));
  if (!seconds) response.sendText(400, kRangeError);
  return seconds;
}

}  // namespace

void historyApi(HttpRequest& request, HttpResponse& response) {
  const auto range = requestedRange(request, response);
  if (!range) return;
  const double now = nowSeconds();
  const std::string dir = historyDir();
  const double minStep =
      static_cast<double>(readConfig().TelemetryIntervalSeconds * kIntervalsPerBucket);
  HistorySeriesBuilder series(now - *range, now, minStep);
  scanHistory(dir, now - *range, now + 1, [&](const HistoryRecord& r) { series.add(r); });
  Json reply = series.json();
  reply["range"] = request.query("range");
  reply["speed_tests"] = readSpeedResults(dir);
  writeJSON(response, 200, reply);
}

void outagesApi(HttpRequest& request, HttpResponse& response) {
  const auto range = requestedRange(request, response);
  if (!range) return;
  const double now = nowSeconds();
  HistoryPeriodFinder periods;
  scanHistory(historyDir(), now - *range, now + 1,
              [&](const HistoryRecord& r) { periods.add(r); });
  writeJSON(response, 200,
            Json{{"range", request.query("range")},
                 {"from", now - *range},
                 {"to", now},
                 {"outages", periodsJSON(periods.outages(now))},
                 {"cloud_unreachable", periodsJSON(periods.cloudUnreachable(now))}});
}

void historyPage(HttpRequest&, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  sendPage(response, fillPage(embedded::history_html, {{"EDITION", kEdition}}, "&#34;"));
}

}  // namespace quillon
