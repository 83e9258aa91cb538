// The one way to call the Quillon cloud service, and the table of its endpoints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

// Every path, method and time-out the agent uses; paths are relative to the cloud base URL.
struct Endpoint {
  const char* method;
  const char* path;
  std::chrono::seconds timeout;
};
inline constexpr Endpoint kPairEndpoint{"POST", "agent/pair", std::chrono::seconds(20)};
inline constexpr Endpoint kIdentityEndpoint{"GET", "agent/identity", std::chrono::seconds(12)};
inline constexpr Endpoint kDashboardTicketEndpoint{"POST", "agent/dashboard-ticket",
                                                   std::chrono::seconds(12)};
inline constexpr Endpoint kIngestEndpoint{"POST", "ingest", std::chrono::seconds(20)};
inline constexpr Endpoint kJobsEndpoint{"GET", "agent/jobs", std::chrono::seconds(10)};
inline constexpr Endpoint kJobResultEndpoint{"POST", "agent/jobs/result", std::chrono::seconds(25)};
inline constexpr Endpoint kSpeedConfigEndpoint{"GET", "agent/config", std::chrono::seconds(10)};
inline constexpr Endpoint kSpeedResultEndpoint{"POST", "agent/speed", std::chrono::seconds(30)};
// Where the browser is sent with a dashboard ticket, beneath the cloud base URL.
inline constexpr char kDashboardLoginPath[] = "/agent/dashboard-login?ticket=";

// Sends `body` (already encoded JSON text, or none) to the cloud base URL + "/" + `path` (leading
// slashes dropped) under the whole-call `timeout`, with `token` as bearer token unless empty.
// Redirects to the same scheme, host and port are followed unless `followRedirects` is false;
// any other redirect is not followed (an error). On a 2xx reply with a non-empty body and a `reply`
// target, the body must be a JSON object or null and is stored in *reply (null leaves it
// untouched). Errors: transport and decoding failures as they come, "HTTP <status>: redirect to
// <Location> not followed" for a redirect not followed, "HTTP <status>: <first 200 code points of
// the body>" for other statuses.
Status cloudJSON(std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, Json* reply,
                 std::chrono::milliseconds timeout, const std::string& token,
                 bool followRedirects = true);

// cloudJSON with the current token; "device token not configured" without any traffic when the
// token is not usable.
Status apiJSON(std::string_view method, std::string_view path,
               const std::optional<std::string>& body, Json* reply,
               std::chrono::milliseconds timeout);

// The same, for one of the endpoints above.
Status callEndpoint(const Endpoint& endpoint, const std::optional<std::string>& body, Json* reply);

}  // namespace quillon
