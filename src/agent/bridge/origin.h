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

// Applies the origin policy: allowed are no Origin, the cloud web origin, "http://localhost", the
// agent's own two origins and the origin of a cloud address on this computer. false: the reply is
// already written (403 "origin denied" or the 204 preflight). true: the CORS headers are on the
// reply and the handler goes on.
bool cors(HttpResponse& response, HttpRequest& request);

// True for an address text in 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8 address.
bool loopbackAddress(std::string_view host);
// loopbackAddress, or the name localhost in any case.
bool loopbackHost(std::string_view host);

// True when the peer is a loopback address and `token` equals the CSRF token (constant time).
bool localRequestAuthorized(const HttpRequest& request, std::string_view token);

}  // namespace quillon
