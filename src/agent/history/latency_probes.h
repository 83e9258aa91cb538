// The hosts whose latency every telemetry record measures. Their order is the order in which they
// are pinged, of the record's "probes" list, of the latencies a history record keeps (a stored
// file's probe columns) and of the per-probe series the history serves.
#pragma once

#include <array>

namespace quillon {

struct LatencyProbe {
  const char* host;    // pinged
  const char* label;   // its name in the telemetry record and on the history page
  const char* series;  // the name of its series in the history
};

inline constexpr std::array<LatencyProbe, 3> kLatencyProbes = {{
    {"1.1.1.1", "Cloudflare", "probe_cloudflare"},
    {"8.8.8.8", "Google DNS", "probe_google"},
    {"9.9.9.9", "Quad9", "probe_quad9"},
}};

}  // namespace quillon
