// The world map scan: latency to four public resolvers on three continents.
#pragma once

#include "platform/json.h"

namespace quillon {

// {"targets": [four target results in table order], "last_scan": end time in Unix seconds}.
Json worldMap();

}  // namespace quillon
