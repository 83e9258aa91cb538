// The metrics endpoint: the figures the agent holds in memory, written for Prometheus in its text
// format 0.0.4 or in OpenMetrics 1.0.0. Answering never reads the history files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measure/echo_figures.h"
#include "measure/last_figures.h"
#include "measure/line_monitor.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/router.h"

namespace quillon {

// Where the endpoint gets the line watch's figures. An unset function, or one yielding nothing,
// leaves its families out of the reply. Both are called on the serving thread, once a scrape.
struct MetricsSources {
  std::function<std::optional<EchoSnapshot>()> echoes;
  std::function<std::optional<LineFigures>()> line;
};

// The standard process figures, from /proc.
struct ProcessFigures {
  double cpuSeconds = 0;  // user and system time
  double startTime = 0;   // Unix seconds
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;  // the soft limit
};

// The figures of a /proc/<pid>/stat text and the /proc/stat text (for its boot time), with the
// clock's ticks per second and the page size. Error: "process stat: malformed" or
// "process stat: no boot time".
Result<ProcessFigures> parseProcessStat(std::string_view pidStat, std::string_view systemStat,
                                        long ticksPerSecond, long pageSize);
// This process's figures; absent when /proc cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// Everything one reply shows; absent parts leave their families out.
struct MetricsInput {
  std::optional<EchoSnapshot> echoes;
  std::optional<LineFigures> line;
  std::optional<TelemetryFigures> telemetry;
  std::shared_ptr<const Json> speed;  // the last speed result
  UploadCounts uploads;
  bool paired = false;
  std::string version;
  std::string arch;
  std::optional<ProcessFigures> process;
};

enum class MetricsFormat { kText, kOpenMetrics };

// OpenMetrics when the Accept header lists application/openmetrics-text (version 1.0.0 or none)
// with a quality above 0 and not below that of any other type it lists; else the text format.
MetricsFormat negotiateMetricsFormat(std::string_view accept);
// "text/plain; version=0.0.4; charset=utf-8" or
// "application/openmetrics-text; version=1.0.0; charset=utf-8".
std::string_view metricsContentType(MetricsFormat format);

// The exposition of `input` in `format`.
std::string writeMetrics(const MetricsInput& input, MetricsFormat format);

// The input of a scrape: `sources`, and the figures the agent keeps in memory.
MetricsInput gatherMetrics(const MetricsSources& sources);

// GET /metrics over `sources`.
Handler metricsHandler(MetricsSources sources);

}  // namespace quillon
