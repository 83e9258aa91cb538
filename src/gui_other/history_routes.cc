#include "gui_other/history_routes.h"

#include <chrono>
#include <optional>
#include <string>

#include "embedded/control_center.css.h"
#include "embedded/history.html.h"
#include "history/query.h"
#include "history/store.h"
#include "platform/html.h"
#include "platform/reply.h"
#include "process/config.h"
#include "process/identity.h"

namespace quillon {
namespace {

// A bucket shorter than two telemetry intervals would leave every other one empty.
constexpr int64_t kIntervalsPerBucket = 2;

// "range must be one of 1h, 24h, 7d, 30d"
const std::string& rangeError() {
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

// One button per range, the range "24h" reading "24 HOURS".
std::string rangeButtons() {
  std::string buttons;
  for (const HistoryRange& range : kHistoryRanges) {
    const std::string name(range.name);
    const std::string count = name.substr(0, name.size() - 1);
    buttons += "<button type=\"button\" class=\"btn\" data-range=\"" + name + "\">" + count +
               (name.back() == 'h' ? " HOUR" : " DAY") + (count == "1" ? "" : "S") + "</button>\n";
  }
  return buttons;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The range of the request, or nullopt after answering it with the error.
std::optional<double> requestedRange(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  const auto seconds = historyRangeSeconds(request.query("range"));
  if (!seconds) response.sendText(400, rangeError());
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
  static const std::string buttons = rangeButtons();
  static const std::string days = std::to_string(kHistoryDays);
  sendPage(response, fillPage(embedded::history_html,
                              {{"BASE_CSS", embedded::control_center_css, true},
                               {"EDITION", kEdition},
                               {"RANGE_BUTTONS", buttons, true},
                               {"HISTORY_DAYS", days}},
                              "&#34;"));
}

}  // namespace quillon
