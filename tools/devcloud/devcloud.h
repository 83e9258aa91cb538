// The development cloud: a small real server that stands in for the Quillon cloud on this machine.
// It serves the cloud's endpoints under /quillon/api/, a device dashboard for the browser, and a
// JSON interface for tests and scripts under /devcloud/. Its state lives in memory only.
//
// The /devcloud/ interface (POST bodies are JSON objects sent as application/json; a device is
// named by "token" or "device" (its id, "d1"...), else the device paired last is meant):
//   GET  /devcloud/devices          {"devices": [summaries]}
//   GET  /devcloud/device?token=…   summary, telemetry (in arrival order), history (latency and
//                                   loss points by the records' own ts), queued_jobs, sent_jobs,
//                                   job_results (each with the body exactly as posted),
//                                   speed_settings, speed_results, calls per endpoint
//   POST /devcloud/jobs             {type, request?, id?}: queued as given -> {"ok": true, "id"}
//   POST /devcloud/speed-settings   {settings}: replaces what agent/config serves
//   POST /devcloud/failures         {endpoint, status?, count?, body?}: the next `count` replies of
//                                   that endpoint ("agent/jobs/result") are `status` with `body`
#pragma once

#include <chrono>
#include <functional>

#include "platform/http_server.h"

namespace quillon::devcloud {

inline constexpr int kDefaultPort = 8780;
// The cloud base URL of an agent using this server is http://127.0.0.1:<port>/quillon/api.
inline constexpr char kApiPrefix[] = "/quillon/api/";
// A dashboard ticket can be used once, within this time.
inline constexpr std::chrono::seconds kTicketLifetime{60};
// A dashboard session lasts this long after its sign-in.
inline constexpr std::chrono::hours kSessionLifetime{12};

struct DevCloudOptions {
  // The clock of tickets, sessions and received times; tests move it by hand.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// A router serving one fresh, empty cloud. Its handlers are safe for concurrent use.
Router devCloudRouter(DevCloudOptions options = {});

}  // namespace quillon::devcloud
