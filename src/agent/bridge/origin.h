// Who may use the bridge: the origin policy for routes that foreign pages may call, the loopback
// and CSRF check for routes that change the pairing, and the Host rule for every request.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace quillon {

// The per-process CSRF token (48 hex characters), set by initAgentCore before any server starts.
void setCsrfToken(std::string token);
const std::string& csrfToken();

// Applies the origin policy. false: the reply is already written (403 "origin denied" or the 204
// preflight). true: the CORS headers are on the reply and the handler goes on.
bool cors(HttpResponse& response, HttpRequest& request);

// True when the peer is a loopback address and `token` equals the CSRF token (constant time).
bool localRequestAuthorized(const HttpRequest& request, std::string_view token);

}  // namespace quillon
