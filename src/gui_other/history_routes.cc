#include "gui_other/history_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/worker.h"
#include "embedded/control_center.css.h"
#include "embedded/history.html.h"
#include "history/events.h"
#include "history/query.h"
#include "history/speed_results.h"
#include "history/store.h"
#include "measure/speed.h"
#include "platform/clock.h"
#include "platform/html.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/reply.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/settings.h"

namespace quillon {
namespace {

// A bucket shorter than two telemetry intervals would leave every other one empty.
constexpr int64_t kIntervalsPerBucket = 2;
// Ranges this long cost a good part of a second of CPU to scan (30 days at 5 s are half a million
// records): a page that repeats them must not keep a core busy.
constexpr double kLongRangeSeconds = 7 * 86400;

// The long scans: one at a time, each reply kept a few seconds for the same request. Sharing,
// rather than only queuing, makes a burst of requests cost one scan; a reply seconds old differs
// from a fresh one in its last bucket at most.
struct SharedScans {
  struct Reply {
    double at = 0;  // settings().monotonicSeconds() when its scan ended
    Json json;
  };
  Mutex mutex;  // held for the whole of a long scan
  // By route, range, directory and step.
  std::map<std::string, Reply> replies QUILLON_GUARDED_BY(mutex);
};

SharedScans& sharedScans() {
  // Never destroyed: a connection thread may still answer while the process exits.
  static NoDestructor<SharedScans> instance;
  return *instance;
}

// The reply of `scan`, shared as above when `range` is long.
Json scanOnce(const std::string& key, double range, const std::function<Json()>& scan) {
  if (range < kLongRangeSeconds) return scan();
  SharedScans& shared = sharedScans();
  MutexLock lock(shared.mutex);
  const double now = settings().monotonicSeconds();
  std::erase_if(shared.replies,
                [&](const auto& entry) { return now - entry.second.at >= kSharedScanSeconds; });
  if (const auto it = shared.replies.find(key); it != shared.replies.end()) return it->second.json;
  Json json = scan();
  shared.replies[key] = {settings().monotonicSeconds(), json};
  return json;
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

// The range of the request, or nullopt after answering it with the error.
std::optional<double> requestedRange(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  const auto seconds = historyRangeSeconds(request.query("range"));
  if (!seconds) response.sendText(400, historyRangeError());
  return seconds;
}

}  // namespace

void historyApi(HttpRequest& request, HttpResponse& response) {
  const auto range = requestedRange(request, response);
  if (!range) return;
  const std::string dir = historyDir();
  const double minStep =
      static_cast<double>(readConfig().TelemetryIntervalSeconds * kIntervalsPerBucket);
  const std::string name = request.query("range");
  const Json reply = scanOnce(fmt::format("history\n{}\n{}\n{}", name, dir, minStep), *range, [&] {
    const double now = unixNow();
    HistorySeriesBuilder series(now - *range, now, minStep);
    // A history that cannot be read shows as empty, as one with no records yet.
    (void)series.addStored(dir);
    Json json = series.json();
    json["range"] = name;
    json["speed_tests"] = readSpeedResults(dir);
    return json;
  });
  writeJSON(response, 200, reply);
}

Json outagesJSON(const std::string& dir, double from, double to, double now) {
  HistoryPeriodFinder periods;
  scanHistory(dir, from, to, [&](const HistoryRecord& r) { periods.add(r); });
  const std::vector<LineEvent> events = readLineEvents(dir, from, to);
  Json reply = lineEventsJSON(events, now);
  // Outages found from the records stand for the time before the line watch measured any.
  Json outages = periodsJSON(outagesBeforeLineWatch(periods.outages(now), events));
  for (Json& o : reply["outages"]) outages.push_back(std::move(o));
  reply["outages"] = std::move(outages);
  reply["cloud_unreachable"] = periodsJSON(periods.cloudUnreachable(now));
  return reply;
}

void outagesApi(HttpRequest& request, HttpResponse& response) {
  const auto range = requestedRange(request, response);
  if (!range) return;
  const std::string dir = historyDir();
  const std::string name = request.query("range");
  const Json reply = scanOnce(fmt::format("outages\n{}\n{}", name, dir), *range, [&] {
    const double now = unixNow();
    Json reply = outagesJSON(dir, now - *range, now + 1, now);
    reply["range"] = name;
    reply["from"] = now - *range;
    reply["to"] = now;
    return reply;
  });
  writeJSON(response, 200, reply);
}

void speedTestApi(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  if (request.method() == "POST") {
    std::shared_ptr<SpeedTurn> turn = trySpeedTurn();
    if (!turn) {
      response.sendText(409, kSpeedTestBusy);
      return;
    }
    // The worker holds the turn until its task is gone, which is after its busy flag is let go:
    // whenever the turn is free, so is the flag, and this start is never dropped.
    runWorker(kManualSpeedWorker, manualSpeedBusy(), [turn = std::move(turn)] {
      static_cast<void>(speedTestOnTurn(*turn, "manual", SpeedLimits()));
    });
    writeJSON(response, 202, Json{{"budget_bytes", speedBudgetBytes(SpeedLimits())}, {"ok", true}});
    return;
  }
  const SpeedProgress progress = speedProgress();
  Json last = nullptr;
  if (const std::shared_ptr<const Json> local = lastLocalSpeedResult()) {
    last = *local;
  } else if (std::vector<Json> kept = readSpeedResults(historyDir()); !kept.empty()) {
    last = std::move(kept.back());
  }
  writeJSON(response, 200,
            Json{{"budget_bytes", progress.budgetBytes > 0 ? progress.budgetBytes
                                                           : speedBudgetBytes(SpeedLimits())},
                 {"bytes_used", progress.bytesUsed},
                 {"last", std::move(last)},
                 {"mode", progress.mode},
                 {"phase", progress.phase},
                 {"rate_mbps", progress.rateMbps ? Json(*progress.rateMbps) : Json(nullptr)},
                 {"running", progress.running}});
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
