#include "measure/telemetry.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "cloud/cloud.h"
#include "history/backlog.h"
#include "history/latency_probes.h"
#include "measure/last_figures.h"
#include "measure/platform_name.h"
#include "measure/probes.h"
#include "measure/speed.h"
#include "platform/clock.h"
#include "platform/no_destructor.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/log.h"
#include "process/settings.h"
#include "process/status.h"

namespace quillon {
namespace {

using std::chrono::steady_clock;

constexpr char kAgentFamily[] = "direct-executable";

// Only the telemetry worker touches it. Never destroyed: the worker may still run at exit.
AutoWorldMap& processWorldMap() {
  static NoDestructor<AutoWorldMap> worldMap;
  return *worldMap;
}

Json optionalMs(const std::optional<double>& ms) { return ms ? Json(*ms) : Json(nullptr); }

// The probes' part of the sample, and of the summary beside it.
Json sampleRecord(HistoryRecord& summary) {
  Json probes = Json::array();
  std::vector<double> answered;
  // Pinged in this order, one after another.
  for (size_t i = 0; i < kLatencyProbes.size(); ++i) {
    const LatencyProbe& probe = kLatencyProbes[i];
    const double ms = pingOnce(probe.host);
    const bool ok = ms >= 0;
    if (ok) {
      answered.push_back(ms);
      summary.probes[i] = ms;
    }
    probes.push_back({{"host", probe.host},
                      {"label", probe.label},
                      {"ok", ok},
                      {"latency", ok ? Json(ms) : Json(nullptr)}});
  }
  if (!answered.empty()) {
    double sum = 0;
    for (double ms : answered) sum += ms;
    summary.latency = sum / static_cast<double>(answered.size());
  }
  summary.online = !answered.empty();
  summary.loss =
      static_cast<double>(kLatencyProbes.size() - answered.size()) * 100 / kLatencyProbes.size();
  return {{"online", summary.online},
          {"latency", optionalMs(summary.latency)},
          {"loss", summary.loss},
          {"probes", probes}};
}

// Only the telemetry worker touches it. Never destroyed: the worker may still run at exit.
DeliveryState& processDelivery() {
  static NoDestructor<DeliveryState> state;
  return *state;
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

Json buildTelemetry() { return measureTelemetry(processWorldMap()).record; }

TelemetryTick measureTelemetry(AutoWorldMap& worldMap, WorldMapScan scan) {
  TelemetryTick tick;
  HistoryRecord& summary = tick.summary;
  Json wifi = wifiInfo();
  Json sample = sampleRecord(summary);
  tick.checks.at = unixNow();
  const ProbeTime dns = dnsTest();
  const HttpProbe http = httpTest();
  tick.checks.dnsOk = dns.ok;
  tick.checks.captivePortal = http.captivePortal;
  const TrafficSample traffic = trafficSample();

  summary.ts = unixNow();
  summary.signal = numberAt(wifi, "signal");
  summary.dnsOk = dns.ok;
  summary.dnsMs = dns.ms;
  summary.httpOk = http.ok;
  summary.httpMs = http.ms;
  summary.bwUp = traffic.rateUp;
  summary.bwDown = traffic.rateDown;
  sample["ts"] = summary.ts;
  sample["signal"] = wifi.contains("signal") ? wifi["signal"] : Json(nullptr);
  sample["dns_ok"] = dns.ok;
  sample["dns_ms"] = optionalMs(dns.ms);
  sample["http_ok"] = http.ok;
  sample["http_ms"] = optionalMs(http.ms);
  sample["bw_up"] = traffic.rateUp;
  sample["bw_down"] = traffic.rateDown;
  sample["total_up"] = traffic.totalUp;
  sample["total_down"] = traffic.totalDown;
  publishTelemetryFigures({.ts = summary.ts,
                           .online = summary.online,
                           .dnsOk = dns.ok,
                           .dnsMs = dns.ms,
                           .httpOk = http.ok,
                           .httpMs = http.ms,
                           .trafficOk = traffic.ok,
                           .bytesSent = traffic.totalUp,
                           .bytesReceived = traffic.totalDown});

  if (scan == WorldMapScan::kWhenDue &&
      worldMapScanDue(worldMap, config().AutoWorldmapMinutes, steady_clock::now())) {
    worldMap.state = quillon::worldMap();
    worldMap.lastScan = steady_clock::now();
  }

  const std::shared_ptr<const Json> speed = lastSpeedResult();
  tick.record = {
      {"platform", platformName()},
      {"sample", std::move(sample)},
      {"wifi", std::move(wifi)},
      {"speed", speed ? *speed : Json(nullptr)},
      {"worldmap", worldMap.state},
      {"agent",
       {{"version", kVersion}, {"hostname", settings().hostName()}, {"family", kAgentFamily}}}};
  return tick;
}

Status deliverTelemetry(const TelemetryTick& tick, DeliveryState& state, const std::string& dir,
                        const IngestPost& post, double now) {
  if (state.cloudAnswered) sendBacklog(dir, post, now);
  const Status sent = post(encodeJSON(tick.record));
  const Delivery outcome = classifyDelivery(sent);
  state.cloudAnswered = outcome != Delivery::kFailed;
  if (outcome == Delivery::kFailed) addToBacklog(dir, tick.record, tick.summary.ts, now);
  HistoryRecord summary = tick.summary;
  summary.uploaded = outcome == Delivery::kDelivered;
  // A failure is logged by the history, once for each kind.
  (void)appendHistory(dir, summary);
  return sent;
}

void uploadTelemetry() {
  const TelemetryTick tick = measureTelemetry(processWorldMap());
  const Status sent = deliverTelemetry(
      tick, processDelivery(), historyDir(),
      [](const std::string& body) {
        // The reply must decode as an object (or be empty or null); its content is not used.
        Json reply = Json::object();
        return callEndpoint(kIngestEndpoint, body, &reply);
      },
      unixNow());
  countUpload(sent.ok());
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

void recordTelemetry() {
  const TelemetryTick tick = measureTelemetry(processWorldMap(), WorldMapScan::kNever);
  if (Status s = appendHistory(tick.summary); !s.ok()) logf("{}", s.message());
}

}  // namespace quillon
