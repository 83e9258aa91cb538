// The radio bridge's and recorder's routes on the local bridge.
#pragma once

#include "platform/http_server.h"

namespace quillon {

// Registers, in this order: /radio/search, /radio/ticket (POST), /radio/stream, /api/record (POST,
// body limit 2 GiB + 1) and /api/records. A wrong method meets the origin policy first, so a
// preflight is answered and a foreign page learns nothing; then 405 "method".
void registerRadioHandlers(Router& router);

}  // namespace quillon
