/*
 * Answers three requests around the history report: the report as JSON, the contracted plan that
 * it is measured against, and the page that shows it. The report and the plan meet in the shared
 * Config: the plan handler changes its two rates and saves them, and the next report reads them
 * from there. A handler that finds an error sends its reply and returns at once, before anything
 * later runs.
 */
#include "gui_other/report_routes.h"

#include <fmt/format.h>

#include <string>

#include "embedded/control_center.css.h"
#include "embedded/report.html.h"
#include "history/query.h"
#include "history/report.h"
#include "history/speed_results.h"
#include "history/store.h"
#include "platform/clock.h"
#include "platform/html.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/reply.h"
#include "process/config.h"
#include "process/identity.h"

namespace quillon {
namespace {

constexpr size_t kPlanBodyLimit = 4096;

// A month's report costs a good part of a second of CPU: one at a time.
Mutex& reportLock() {
  // Never destroyed: a connection thread may still answer while the process exits.
  static NoDestructor<Mutex> lock;
  return *lock;
}

// The plan's fields, by their name in the requests and the file.
struct Rate {
  const char* name;
  // A pointer to a member lets one table drive the JSON, the parsing and the storing of the plan.
  // reportApi names the two fields itself, so a new row here does not reach the report.
  double Config::*field;
};
constexpr Rate kRates[] = {
    {"contracted_down_mbps", &Config::ContractedDownMbps},
    {"contracted_up_mbps", &Config::ContractedUpMbps},
};

Json planJSON(const Config& c) {
  Json json = Json::object();
  for (const Rate& r : kRates) json[r.name] = c.*r.field;
  return json;
}

}  // namespace

void reportApi(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  // Read once, so that the span and the report are worked out for the same moment.
  const double now = unixNow();
  const auto span =
      historySpan(request.query("range"), request.query("from"), request.query("to"), now);
  if (!span.ok()) {
    response.sendText(400, span.status().message());
    return;
  }
  const Config c = readConfig();
  Json report;
  {
    // Held for the computation only: a refused range never waits for it, and sending the reply to
    // a slow client does not hold up the next report.
    MutexLock lock(reportLock());
    report = historyReport(historyDir(), *span, now, {c.ContractedDownMbps, c.ContractedUpMbps});
  }
  report["device_name"] = c.DeviceName;
  report["range"] = span->name;
  writeJSON(response, 200, report);
}

void contractedPlanApi(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  if (request.method() == "GET") {
    writeJSON(response, 200, planJSON(readConfig()));
    return;
  }
  const auto body = request.readBodyUpTo(kPlanBodyLimit);
  const auto value = body.ok() ? parseFirstJSON(*body) : Result<Json>(body.status());
  if (!value.ok() || !value->is_object()) {
    response.sendText(400, "bad request");
    return;
  }
  const Config before = readConfig();
  Config wanted = before;
  // A name that is missing keeps its rate and null sets it to 0, so {"contracted_up_mbps": null}
  // clears the upload rate alone. Changes go to a local copy, so a bad second rate leaves the
  // first unapplied too.
  for (const Rate& r : kRates) {
    const auto it = value->find(r.name);
    if (it == value->end()) continue;
    if (it->is_null()) {
      wanted.*r.field = 0;
    } else if (it->is_number() && validContractedMbps(it->get<double>())) {
      wanted.*r.field = it->get<double>();
    } else {
      response.sendText(400, kContractedRateError);
      return;
    }
  }
  // Copies just the plan's fields into the live settings, so that other settings changed since
  // `before` was read are not overwritten.
  const auto take = [](const Config& from) {
    updateConfig([&from](Config& c) {
      for (const Rate& r : kRates) c.*r.field = from.*r.field;
    });
  };
  take(wanted);
  if (Status s = saveConfig(); !s.ok()) {
    // Puts the old rates back, so that the settings in memory do not keep a plan that could not be
    // saved.
    take(before);
    response.sendText(500, "Could not save settings: " + s.message());
    return;
  }
  writeJSON(response, 200, planJSON(readConfig()));
}

void reportPage(HttpRequest&, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  static const std::string maxRate = fmt::format("{:g}", kMaxContractedMbps);
  static const std::string speedKept = std::to_string(kSpeedResultsKept);
  sendPage(response, fillPage(embedded::report_html,
                              {{"BASE_CSS", embedded::control_center_css, true},
                               {"EDITION", kEdition},
                               {"MAX_RATE", maxRate},
                               {"SPEED_KEPT", speedKept}},
                              "&#34;"));
}

}  // namespace quillon
