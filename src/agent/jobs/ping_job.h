// The ping job: a short series of pings to one host, summarised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/json.h"

namespace quillon {

// One ping to a host: the round-trip time in milliseconds, or a negative value when there was no
// usable reply (pingOnce).
using PingFunction = std::function<double(const std::string& host)>;

// Fewest and most pings one job sends.
inline constexpr int64_t kMinPingCount = 1;
inline constexpr int64_t kMaxPingCount = 10;

// Pings `host` `count` times (clamped to 1..10) one after another and yields {host, sent,
// received, loss, times, min, avg, max}; min, avg and max are null when no ping answered. Never
// fails.
Json pingJob(const std::string& host, int64_t count, const PingFunction& ping);

}  // namespace quillon
