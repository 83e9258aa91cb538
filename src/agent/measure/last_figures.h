// The latest figures of the telemetry ticks, kept in memory for readers that must not touch the
// history files (the metrics endpoint). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>

namespace quillon {

// What the last telemetry tick measured.
struct TelemetryFigures {
  double ts = 0;        // Unix seconds of the tick
  bool online = false;  // a resolver answered its ping
  bool dnsOk = false;
  std::optional<double> dnsMs;  // absent when the lookup failed
  bool httpOk = false;
  std::optional<double> httpMs;  // absent when the check failed
  bool trafficOk = false;        // the interface counters were read
  uint64_t bytesSent = 0;        // every interface but lo, as the kernel counts them
  uint64_t bytesReceived = 0;
};

// Replaces the kept figures.
void publishTelemetryFigures(const TelemetryFigures& figures);
// The kept figures; absent until a tick published some.
std::optional<TelemetryFigures> lastTelemetryFigures();

// Telemetry records posted to the cloud since the process started, by outcome.
struct UploadCounts {
  uint64_t successes = 0;
  uint64_t failures = 0;
};
void countUpload(bool ok);
UploadCounts uploadCounts();

}  // namespace quillon
