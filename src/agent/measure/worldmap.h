// The world map scan: latency to four public resolvers on three continents.
#pragma once

#include "platform/json.h"

namespace quillon {

// {"targets": [four target results in table order], "last_scan": end time in Unix seconds}. Each
// target result: ip, name, cc, country (the same code), lat, lon, latency (ms or null), ok. Never
// fails: an unreachable target has ok false.
Json worldMap();

// The world map record before any scan: {"targets": [], "last_scan": 0}.
Json emptyWorldMap();

}  // namespace quillon
