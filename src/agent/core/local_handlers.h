// The local bridge's route table.
#pragma once

#include "platform/http_server.h"

namespace quillon {

// Registers the bridge's routes, in order, on `router`, and its Host check.
void registerLocalHandlers(Router& router);

}  // namespace quillon
