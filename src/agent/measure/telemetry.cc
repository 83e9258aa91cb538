#include "measure/telemetry.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "history/backlog.h"
#include "measure/platform_name.h"
#include "measure/probes.h"
#include "measure/speed.h"
#include "platform/no_destructor.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/log.h"
#include "process/settings.h"
#include "process/status.h"

namespace quillon {
namespace {

using std::chrono::steady_clock;

struct TelemetryProbe {
  const char* host;
  const char* label;
};

// Pinged in this order, one after another.
constexpr std::array<TelemetryProbe, 3> kTelemetryProbes = {{
    {"1.1.1.1", "Cloudflare"},
    {"8.8.8.8", "Google DNS"},
    {"9.9.9.9", "Quad9"},
}};

constexpr char kAgentFamily[] = "direct-executable";

// Only the telemetry worker touches it. Never destroyed: the worker may still run at exit.
AutoWorldMap& processWorldMap() {
  static NoDestructor<AutoWorldMap> worldMap;
  return *worldMap;
}

Json optionalMs(const std::optional<double>& ms) { return ms ? Json(*ms) : Json(nullptr); }

Json sampleRecord() {
  Json probes = Json::array();
  std::vector<double> answered;
  for (const TelemetryProbe& probe : kTelemetryProbes) {
    const double ms = pingOnce(probe.host);
    const bool ok = ms >= 0;
    if (ok) answered.push_back(ms);
    probes.push_back({{"host", probe.host},
                      {"label", probe.label},
                      {"ok", ok},
                      {"latency", ok ? Json(ms) : Json(nullptr)}});
  }
  Json latency = nullptr;
  if (!answered.empty()) {
    double sum = 0;
    for (double ms : answered) sum += ms;
    latency = sum / static_cast<double>(answered.size());
  }
  const double loss = static_cast<double>(kTelemetryProbes.size() - answered.size()) * 100 /
                      kTelemetryProbes.size();
  return {{"online", !answered.empty()}, {"latency", latency}, {"loss", loss}, {"probes", probes}};
}

}  // namespace

bool worldMapScanDue(const AutoWorldMap& worldMap, int64_t periodMinutes,
                     steady_clock::time_point now) {
  if (periodMinutes <= 0) return false;
  if (!worldMap.lastScan) return true;
  // In floating seconds, so a huge configured period cannot overflow the clock's integer ticks.
  const double elapsed = std::chrono::duration<double>(now - *worldMap.lastScan).count();
  return elapsed > static_cast<double>(periodMinutes) * 60;
}

Json buildTelemetry() { return buildTelemetry(processWorldMap()); }

Json buildTelemetry(AutoWorldMap& worldMap) {
  Json wifi = wifiInfo();
  Json sample = sampleRecord();
  const ProbeTime dns = dnsTest();
  const ProbeTime http = httpTest();
  const TrafficSample traffic = trafficSample();

  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  sample["ts"] = static_cast<double>(sinceEpoch.count()) / 1e9;
  sample["signal"] = wifi.contains("signal") ? wifi["signal"] : Json(nullptr);
  sample["dns_ok"] = dns.ok;
  sample["dns_ms"] = optionalMs(dns.ms);
  sample["http_ok"] = http.ok;
  sample["http_ms"] = optionalMs(http.ms);
  sample["bw_up"] = traffic.rateUp;
  sample["bw_down"] = traffic.rateDown;
  sample["total_up"] = traffic.totalUp;
  sample["total_down"] = traffic.totalDown;

  if (worldMapScanDue(worldMap, config().AutoWorldmapMinutes, steady_clock::now())) {
    worldMap.state = quillon::worldMap();
    worldMap.lastScan = steady_clock::now();
  }

  const std::shared_ptr<const Json> speed = lastSpeedResult();
  return {{"platform", platformName()},
          {"sample", std::move(sample)},
          {"wifi", std::move(wifi)},
          {"speed", speed ? *speed : Json(nullptr)},
          {"worldmap", worldMap.state},
          {"agent",
           {{"version", kVersion}, {"hostname", settings().hostName()}, {"family", kAgentFamily}}}};
}

void uploadTelemetry() {
  const Json record = buildTelemetry();
  // Also sends what earlier ticks could not, and keeps the record in the history.
  const Status sent = deliverTelemetry(record);
  if (sent.ok()) {
    const std::string when = rfc3339Local(std::chrono::system_clock::now());
    updateStatus([&](StatusRecord& status) {
      status.cloudOk = true;
      status.lastError.clear();
      status.lastUpload = when;
    });
    logf("upload OK");
  } else {
    updateStatus([&](StatusRecord& status) {
      status.cloudOk = false;
      status.lastError = sent.message();
    });
    logf("upload failed: {}", sent.message());
  }
}

std::string rfc3339Local(std::chrono::system_clock::time_point when) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  const long minutes = std::labs(offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", text, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace quillon
