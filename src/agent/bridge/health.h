// What state the agent is in: /health as JSON for the cloud web application, /status as a page.
#pragma once

#include "platform/http_server.h"

namespace quillon {

// /health: behind the origin policy; 200 with the agent's identity, pairing and cloud state for
// every method that passes it.
void healthHandler(HttpRequest& request, HttpResponse& response);

// /status, registered for GET only: 200 with the status page.
void statusHandler(HttpRequest& request, HttpResponse& response);

}  // namespace quillon
