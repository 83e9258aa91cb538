// The radio bridge's and recorder's routes on the local bridge.
#pragma once

#include "platform/http_server.h"

namespace quillon {

// Registers, in this order: /radio/search, /radio/ticket, /radio/stream, /api/record (body limit
// 2 GiB + 1) and /api/records.
void registerRadioHandlers(Router& router);

}  // namespace quillon
