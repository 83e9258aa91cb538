// The Control Center's network history: the /history page and its two JSON routes.
#pragma once

#include <string>

#include "platform/http_server.h"
#include "platform/json.h"

namespace quillon {

// GET /api/history?range=1h|24h|7d|30d: the series of the history over that range, and the last
// speed tests. GET /api/outages?range=...: the outages and cloud-unreachable periods in it.
// Registered for GET only; a missing or unknown range 400. A range of 7 days or more is scanned
// by one request at a time, and its reply is shared with the same requests for
// kSharedScanSeconds (by settings().monotonicSeconds) after the scan ends.
void historyApi(HttpRequest& request, HttpResponse& response);
void outagesApi(HttpRequest& request, HttpResponse& response);

inline constexpr double kSharedScanSeconds = 5;

// What /api/outages finds over [from, to) of the history under `dir`, ongoing periods ended at
// `now`: {"outages" (those found from the records before the line watch's first event, then the
// watch's, with their cause), "blips", "dns_failing", "degraded", "asleep", "cloud_unreachable"},
// each a list as periodsJSON and lineEventsJSON give.
Json outagesJSON(const std::string& dir, double from, double to, double now);

// GET /api/speedtest: the running speed test's progress (running, mode, phase, rate_mbps,
// bytes_used, budget_bytes) and the last result as the history keeps it (last, null before any).
// POST /api/speedtest: starts a "manual" test in the background (202), or 409 kSpeedTestBusy
// while any speed test runs, whoever started it.
void speedTestApi(HttpRequest& request, HttpResponse& response);

inline constexpr char kSpeedTestBusy[] =
    "A speed test is already running. Wait for it to finish, then try again.";

// The page at /history.
void historyPage(HttpRequest& request, HttpResponse& response);

}  // namespace quillon
