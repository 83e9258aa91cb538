#include "measure/worldmap.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "measure/probes.h"
#include "platform/clock.h"

namespace quillon {
namespace {

struct WorldMapTarget {
  const char* ip;
  const char* name;
  double lat;  // degrees
  double lon;  // degrees
  const char* cc;
};

// Scanned in this order, one after another.
constexpr std::array<WorldMapTarget, 4> kWorldMapTargets = {{
    {"1.1.1.1", "Cloudflare", 1.3521, 103.8198, "SG"},
    {"8.8.8.8", "Google", 37.7749, -122.4194, "US"},
    {"9.9.9.9", "Quad9", 47.3769, 8.5417, "CH"},
    {"208.67.222.222", "OpenDNS", 37.3382, -121.8863, "US"},
}};

}  // namespace

Json worldMap() {
  Json targets = Json::array();
  for (const WorldMapTarget& target : kWorldMapTargets) {
    const double ms = pingOnce(target.ip);
    const bool ok = ms >= 0;
    targets.push_back({{"ip", target.ip},
                       {"name", target.name},
                       {"cc", target.cc},
                       {"country", target.cc},
                       {"lat", target.lat},
                       {"lon", target.lon},
                       {"latency", ok ? Json(ms) : Json(nullptr)},
                       {"ok", ok}});
  }
  return {{"targets", std::move(targets)}, {"last_scan", unixSecondsNow()}};
}

Json emptyWorldMap() { return {{"targets", Json::array()}, {"last_scan", 0}}; }

}  // namespace quillon
