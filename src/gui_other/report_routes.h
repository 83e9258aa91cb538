// The Control Center's report for the provider: the /report page, its JSON and the contracted plan.
#pragma once

#include "platform/http_server.h"

namespace quillon {

// GET /api/report?range=...|from=...&to=... (historySpan's forms): the report of the history over
// that span (history/report.h) with "device_name" and "range" ("" for one asked for by its ends);
// a bad span 400 with its error text. One report is made at a time.
void reportApi(HttpRequest& request, HttpResponse& response);

// GET /api/plan: {"contracted_down_mbps", "contracted_up_mbps"}, 0 for a rate not set. POST with
// an object naming either or both (a number, 0 or null for not set): saved, then answered as GET.
// A rate out of bounds: 400 kContractedRateError, nothing saved; a body that does not decode 400
// "bad request".
void contractedPlanApi(HttpRequest& request, HttpResponse& response);

inline constexpr char kContractedRateError[] =
    "A contracted rate must be a number of Mbit/s above 0 and up to 100000 (empty or 0: not set).";

// The page at /report.
void reportPage(HttpRequest& request, HttpResponse& response);

}  // namespace quillon
