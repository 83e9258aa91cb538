// The Host rule of both loopback servers: a page on another name that resolves to 127.0.0.1 (DNS
// rebinding) keeps that name in Host, so only the loopback names themselves are served.
#pragma once

#include "platform/http_server.h"

namespace quillon {

// Check hook refusing (403, plain text "host denied") a request whose Host header is present and
// is not exactly 127.0.0.1, localhost or [::1], alone or followed by ":" and `port`.
CheckHook hostCheck(int port);

}  // namespace quillon
