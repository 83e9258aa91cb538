#include "measure/telemetry.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/cloud.h"
#include "history/backlog.h"
#include "history/events.h"
#include "history/latency_probes.h"
#include "measure/echo_prober.h"
#include "measure/last_figures.h"
#include "measure/line_monitor.h"
#include "measure/platform_name.h"
#include "measure/probes.h"
#include "measure/speed.h"
#include "notify/desktop_notifier.h"
#include "platform/clock.h"
#include "platform/mutex.h"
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

using ProbeLatencies = std::array<std::optional<double>, kLatencyProbes.size()>;

// The probes' part of the sample from each probe's latency (absent: not ok) and the loss, and
// the same figures in the summary beside it.
Json probesRecord(const ProbeLatencies& latencies, double loss, HistoryRecord& summary) {
  Json probes = Json::array();
  double sum = 0;
  size_t answered = 0;
  for (size_t i = 0; i < kLatencyProbes.size(); ++i) {
    const LatencyProbe& probe = kLatencyProbes[i];
    const std::optional<double>& ms = latencies[i];
    if (ms) {
      sum += *ms;
      ++answered;
      summary.probes[i] = *ms;
    }
    probes.push_back({{"host", probe.host},
                      {"label", probe.label},
                      {"ok", ms.has_value()},
                      {"latency", optionalMs(ms)}});
  }
  if (answered > 0) summary.latency = sum / static_cast<double>(answered);
  summary.online = answered > 0;
  summary.loss = loss;
  return {{"online", summary.online},
          {"latency", optionalMs(summary.latency)},
          {"loss", summary.loss},
          {"probes", probes}};
}

// The probes' part of the sample from one echo each: the loss can only be in thirds.
Json pingSample(HistoryRecord& summary) {
  ProbeLatencies latencies;
  size_t answered = 0;
  // Pinged in this order, one after another.
  for (size_t i = 0; i < kLatencyProbes.size(); ++i) {
    const double ms = pingOnce(kLatencyProbes[i].host);
    if (ms < 0) continue;
    latencies[i] = ms;
    ++answered;
  }
  const double loss =
      static_cast<double>(kLatencyProbes.size() - answered) * 100 / kLatencyProbes.size();
  return probesRecord(latencies, loss, summary);
}

// The running echo prober and the line monitor it feeds, if any.
struct EchoWatch {
  Mutex lock;
  std::shared_ptr<EchoProber> prober QUILLON_GUARDED_BY(lock);
  std::shared_ptr<LineMonitor> monitor QUILLON_GUARDED_BY(lock);
};

// Never destroyed: the telemetry worker may still read it while the process exits.
EchoWatch& echoWatch() {
  static NoDestructor<EchoWatch> watch;
  return *watch;
}

std::shared_ptr<EchoProber> runningProber() {
  EchoWatch& watch = echoWatch();
  MutexLock guard(watch.lock);
  return watch.prober;
}

std::shared_ptr<LineMonitor> runningMonitor() {
  EchoWatch& watch = echoWatch();
  MutexLock guard(watch.lock);
  return watch.monitor;
}

// Where the line's events go: every one into the history's events, and outages and degraded
// periods to the desktop as they begin and end. A cause that changes while an outage goes on is
// stored, not shown again; an outage the watch ended (the machine slept, or the agent stops) gets
// no "Connection back": the line may still be down. Called under the monitor's lock, one event at
// a time.
LineMonitor::Sink agentLineSink() {
  struct Shown {
    std::optional<std::pair<LineEventKind, double>> begun;  // the last event shown as begun
  };
  return [shown = std::make_shared<Shown>()](const LineEvent& event, EventSource source) {
    // Never destroyed: an event may come while the process exits; its thread sends.
    static NoDestructor<DesktopNotifier> notifier;
    // A failure is logged by the history, once for each kind.
    (void)recordLineEvent(event);
    const std::pair key{event.kind, event.start};
    if (event.end) {
      if (source == EventSource::kLine || event.kind != LineEventKind::kOutage) {
        notifier->lineEventEnded(event);
      }
      if (shown->begun == key) shown->begun.reset();
    } else if (shown->begun != key) {
      shown->begun = key;
      notifier->lineEventBegan(event);
    }
  };
}

// The probes' part of the sample: from the prober's window when it holds echoes to the probes,
// otherwise (no prober, or the first tick after its start) from one ping each.
Json sampleRecord(HistoryRecord& summary) {
  if (const std::shared_ptr<EchoProber> prober = runningProber()) {
    const EchoSnapshot window = prober->takeWindow();
    if (window.line.sent > 0) return echoSample(window, summary);
  }
  return pingSample(summary);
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

Json echoSample(const EchoSnapshot& window, HistoryRecord& summary) {
  ProbeLatencies latencies;
  for (size_t i = 0; i < kLatencyProbes.size(); ++i) {
    for (const EchoTargetState& t : window.targets) {
      if (t.target.kind != EchoTargetKind::kResolver ||
          t.target.address != kLatencyProbes[i].host) {
        continue;
      }
      if (t.window.answered > 0) latencies[i] = t.window.medianMs;
    }
  }
  // The spread and jitter of the line stay in the local history: the cloud's record keeps its
  // keys.
  summary.latencyMin = window.line.minMs;
  summary.latencyP95 = window.line.p95Ms;
  summary.jitter = window.line.jitterMs;
  return probesRecord(latencies, window.line.lossPercent(), summary);
}

void startEchoWatch() {
  Status failed;
  {
    EchoWatch& watch = echoWatch();
    MutexLock guard(watch.lock);
    if (watch.prober) return;
    auto monitor = std::make_shared<LineMonitor>(agentLineSink());
    EchoProberOptions options;
    options.interval = std::chrono::milliseconds(config().EchoIntervalMs);
    options.onSecond = [monitor](const EchoSecond& s) {
      LineSecond second;
      second.second = static_cast<double>(s.second);
      second.resolversSent = static_cast<int>(s.resolversSent);
      second.resolversAnswered = static_cast<int>(s.resolversAnswered);
      second.gatewayAnswered = s.gatewayAnswered;
      monitor->addSecond(second);
    };
    Result<std::unique_ptr<EchoProber>> started = EchoProber::start(std::move(options));
    if (started.ok()) {
      watch.prober = std::move(*started);
      watch.monitor = std::move(monitor);
    } else {
      failed = started.status();
    }
  }
  if (!failed.ok()) logf("line watch: {}", failed.message());
}

void stopEchoWatch() {
  std::shared_ptr<EchoProber> prober;
  std::shared_ptr<LineMonitor> monitor;
  {
    EchoWatch& watch = echoWatch();
    MutexLock guard(watch.lock);
    prober = std::move(watch.prober);
    monitor = std::move(watch.monitor);
  }
  // Let go outside the lock: the last holder stops the prober's thread, so a tick still using it
  // finishes first. What the monitor holds open ends at its last second.
  if (monitor) monitor->stop();
}

std::optional<LineFigures> lineWatchFigures() {
  const std::shared_ptr<LineMonitor> monitor = runningMonitor();
  if (!monitor) return std::nullopt;
  return monitor->figures(unixNow());
}

std::optional<EchoSnapshot> echoWatchSnapshot() {
  const std::shared_ptr<EchoProber> prober = runningProber();
  if (!prober) return std::nullopt;
  return prober->snapshot();
}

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
  if (const std::shared_ptr<LineMonitor> monitor = runningMonitor()) monitor->addCheck(tick.checks);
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
