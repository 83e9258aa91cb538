/*
 * Answers a metrics scrape with the agent's current figures in Prometheus's exposition formats.
 * For each request metricsHandler picks the format from the Accept header, gatherMetrics collects
 * the figures, and writeMetrics turns them into text. The write functions gather samples into one
 * Family per metric and hand it to Exposition, which adds the header lines the chosen format
 * wants. An optional figure that is absent adds no sample, and a family without samples is not
 * written. Nothing is kept here between requests; the counters' totals come from the code that
 * does the counting.
 */
#include "gui_other/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "cloud/token.h"
#include "measure/speed.h"
#include "platform/file.h"
#include "platform/text.h"
#include "process/identity.h"

namespace quillon {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr std::string_view kOpenMetricsMedia = "application/openmetrics-text";

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Escapes what would break a quoted label value: a bare quote would end it and a newline would end
// the sample. The backslash is doubled too, so that a reader can undo the escapes unambiguously.
std::string labelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The formats spell the special values NaN, +Inf and -Inf, where fmt would write nan and inf.
// Other values get the shortest digits that read back as the same double, such as 0.0125.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

// One metric family: its samples are written only when it has any.
struct Family {
  Family(std::string_view name, std::string_view type, std::string_view help)
      : name(name), type(type), help(help) {}

  std::string_view name;  // counters: without "_total"
  std::string_view type;  // "counter" or "gauge"
  std::string_view help;
  std::string samples;

  // Appends one finished line. A counter named quillon_cloud_uploads with the label
  // result="success" and the value 12 becomes quillon_cloud_uploads_total{result="success"} 12.
  // The suffix is added in both formats, so the samples do not depend on the format.
  void add(const Labels& labels, std::string_view value) {
    samples += name;
    if (type == "counter") samples += "_total";
    if (!labels.empty()) {
      samples += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) samples += ',';
        samples += labels[i].first;
        samples += "=\"";
        samples += labelValue(labels[i].second);
        samples += '"';
      }
      samples += '}';
    }
    samples += ' ';
    samples += value;
    samples += '\n';
  }
  void add(const Labels& labels, double value) { add(labels, number(value)); }
  // Counts keep their exact digits here, while a large double would be written with an exponent. A
  // plain int converts equally well to double and to uint64_t and is ambiguous, hence the
  // uint64_t{1} at the call sites.
  void add(const Labels& labels, uint64_t value) { add(labels, std::to_string(value)); }
  void add(double value) { add({}, value); }
  void add(uint64_t value) { add({}, value); }
  void add(bool value) { add({}, value ? "1" : "0"); }
};

class Exposition {
 public:
  explicit Exposition(MetricsFormat format) : format_(format) {}

  void write(const Family& family) {
    if (family.samples.empty()) return;
    // The text format names a counter's family as its samples are named; OpenMetrics without the
    // suffix its samples carry.
    std::string name(family.name);
    if (format_ == MetricsFormat::kText && family.type == "counter") name += "_total";
    // The header lines have to stand before the family's samples. For quillon_blips the type line
    // names quillon_blips_total in the text format and quillon_blips in OpenMetrics; the sample
    // lines are the same in both.
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name,
                   helpText(family.help), name, family.type);
    out_ += family.samples;
  }

  // OpenMetrics requires the EOF line at the very end, so a reader can tell a complete reply from
  // a cut one. The buffer is moved out: call this once, after the last write.
  std::string finish() {
    if (format_ == MetricsFormat::kOpenMetrics) out_ += "# EOF\n";
    return std::move(out_);
  }

 private:
  // Help text is not quoted in either format, but OpenMetrics wants quotes in it escaped, while
  // the text format knows only the escapes for backslash and newline.
  std::string helpText(std::string_view help) const {
    std::string out;
    for (char c : help) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '"' && format_ == MetricsFormat::kOpenMetrics) {
        out += "\\\"";
      } else {
        out += c;
      }
    }
    return out;
  }

  MetricsFormat format_;
  std::string out_;
};

// 125,000 bytes: a rate of 92.5 Mbit/s comes out as 11,562,500 bytes per second.
constexpr double kBytesPerMbit = 1e6 / 8;

double seconds(double ms) { return ms / 1000; }

std::string_view kindName(EchoTargetKind kind) {
  return kind == EchoTargetKind::kGateway ? "gateway" : "resolver";
}

// Each family takes one sample per target, so the loop over the targets fills them all before any
// is written. Writing inside the loop would repeat the headers and scatter a family's samples,
// which the formats do not allow.
void writeEchoes(Exposition& out, const EchoSnapshot& echoes) {
  Family median{"quillon_echo_rtt_median_seconds", "gauge",
                "Median round trip of the target's answered echoes in the last window."};
  Family p95{"quillon_echo_rtt_p95_seconds", "gauge",
             "95th percentile round trip of the target's answered echoes in the last window."};
  Family jitter{"quillon_echo_jitter_seconds", "gauge",
                "Mean absolute difference of consecutive round trips to the target in the last "
                "window."};
  Family loss{"quillon_echo_loss_ratio", "gauge",
              "Share of the echoes sent to the target in the last window that were lost."};
  Family sent{"quillon_echo_sent", "counter", "Echoes sent to the target."};
  Family answered{"quillon_echo_answered", "counter", "Echoes the target answered in time."};
  for (const EchoTargetState& state : echoes.targets) {
    const Labels labels{{"target", state.target.address},
                        {"kind", std::string(kindName(state.target.kind))}};
    const EchoWindowFigures& window = state.window;
    // The window's figures are left out when there is nothing to take them from: with no echo
    // sent, a loss of 0 would look like a perfect line. The two totals are written regardless, so
    // those counters do not come and go with the window.
    if (window.medianMs) median.add(labels, seconds(*window.medianMs));
    if (window.p95Ms) p95.add(labels, seconds(*window.p95Ms));
    if (window.jitterMs) jitter.add(labels, seconds(*window.jitterMs));
    if (window.sent > 0) loss.add(labels, window.lossPercent() / 100);
    sent.add(labels, state.sentTotal);
    answered.add(labels, state.answeredTotal);
  }
  for (const Family* family : {&median, &p95, &jitter, &loss, &sent, &answered}) {
    out.write(*family);
  }

  const EchoWindowFigures& line = echoes.line;
  Family lineMedian{"quillon_line_rtt_median_seconds", "gauge",
                    "Median round trip of the resolvers' answered echoes in the last window."};
  Family lineJitter{"quillon_line_jitter_seconds", "gauge",
                    "Mean absolute difference of consecutive round trips to each resolver in the "
                    "last window."};
  Family lineLoss{"quillon_line_loss_ratio", "gauge",
                  "Share of the echoes sent to the resolvers in the last window that were lost."};
  if (line.medianMs) lineMedian.add(seconds(*line.medianMs));
  if (line.jitterMs) lineJitter.add(seconds(*line.jitterMs));
  if (line.sent > 0) lineLoss.add(line.lossPercent() / 100);
  for (const Family* family : {&lineMedian, &lineJitter, &lineLoss}) out.write(*family);
}

void writeLine(Exposition& out, const LineFigures& line) {
  Family outages{"quillon_outages", "counter", "Outages of the line: no resolver answered."};
  outages.add(line.outages);
  Family blips{"quillon_blips", "counter", "Silences of the line too short to be outages."};
  blips.add(line.blips);
  Family outageSeconds{"quillon_outage_seconds", "counter",
                       "Time the line spent in outages, the current one's so far included."};
  outageSeconds.add(line.outageSeconds);
  Family cause{"quillon_outage_cause", "gauge", "1 while an outage goes on, labelled its cause."};
  // The sample exists only while an outage goes on, with the cause in its label and a constant 1
  // as its value; afterwards the series disappears instead of dropping to 0.
  if (line.inOutage) cause.add({{"cause", line.cause}}, uint64_t{1});
  for (const Family* family : {&outages, &blips, &outageSeconds, &cause}) out.write(*family);
}

void writeTelemetry(Exposition& out, const TelemetryFigures& figures) {
  Family at{"quillon_telemetry_timestamp_seconds", "gauge",
            "When the last telemetry tick measured, in Unix seconds."};
  at.add(figures.ts);
  Family dnsOk{"quillon_dns_check_success", "gauge", "1 when the last DNS check resolved."};
  dnsOk.add(figures.dnsOk);
  Family dns{"quillon_dns_check_duration_seconds", "gauge", "Time the last DNS check took."};
  if (figures.dnsMs) dns.add(seconds(*figures.dnsMs));
  Family httpOk{"quillon_http_check_success", "gauge", "1 when the last HTTP check answered."};
  httpOk.add(figures.httpOk);
  Family http{"quillon_http_check_duration_seconds", "gauge", "Time the last HTTP check took."};
  if (figures.httpMs) http.add(seconds(*figures.httpMs));
  Family sent{"quillon_interface_transmit_bytes", "counter",
              "Bytes sent on every interface but loopback, as the kernel counts them."};
  Family received{"quillon_interface_receive_bytes", "counter",
                  "Bytes received on every interface but loopback, as the kernel counts them."};
  // Both counters are left out when the traffic could not be read. A 0 in their place would look
  // to Prometheus like a counter reset and distort the rates computed from it.
  if (figures.trafficOk) {
    sent.add(figures.bytesSent);
    received.add(figures.bytesReceived);
  }
  for (const Family* family : {&at, &dnsOk, &dns, &httpOk, &http, &sent, &received}) {
    out.write(*family);
  }
}

void writeSpeed(Exposition& out, const Json& speed) {
  // In bytes, Prometheus's base unit, though the test reports Mbit/s.
  Family down{"quillon_speedtest_download_bytes_per_second", "gauge",
              "Download rate of the last speed test."};
  Family up{"quillon_speedtest_upload_bytes_per_second", "gauge",
            "Upload rate of the last speed test."};
  Family idle{"quillon_speedtest_idle_latency_seconds", "gauge",
              "Round trip to the speed test server before the transfers of the last test."};
  Family loaded{"quillon_speedtest_loaded_latency_seconds", "gauge",
                "Median round trip to the speed test server while the last test's transfers ran, "
                "by direction."};
  Family at{"quillon_speedtest_timestamp_seconds", "gauge",
            "When the last speed test ended, in Unix seconds."};
  // Each figure is looked up and left out on its own, so a result that lacks some keys still
  // yields the others.
  if (auto mbps = numberAt(speed, "down_mbps")) down.add(*mbps * kBytesPerMbit);
  if (auto mbps = numberAt(speed, "up_mbps")) up.add(*mbps * kBytesPerMbit);
  // The idle median of a test that measured latency under load, else its one ping.
  if (auto ms = numberAt(speed, "idle_ms")) {
    idle.add(seconds(*ms));
  } else if (auto ping = numberAt(speed, "ping_ms")) {
    idle.add(seconds(*ping));
  }
  if (auto ms = numberAt(speed, "loaded_down_ms"))
    loaded.add({{"direction", "download"}}, seconds(*ms));
  if (auto ms = numberAt(speed, "loaded_up_ms"))
    loaded.add({{"direction", "upload"}}, seconds(*ms));
  if (auto ts = numberAt(speed, "ts")) at.add(*ts);
  for (const Family* family : {&down, &up, &idle, &loaded, &at}) out.write(*family);
}

// These names have no quillon_ prefix because they are the standard ones of Prometheus's client
// libraries, which ready-made dashboards and alerts expect.
void writeProcess(Exposition& out, const ProcessFigures& process) {
  Family cpu{"process_cpu_seconds", "counter", "Total user and system CPU time spent in seconds."};
  cpu.add(process.cpuSeconds);
  Family resident{"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."};
  resident.add(process.residentBytes);
  Family virt{"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."};
  virt.add(process.virtualBytes);
  Family fds{"process_open_fds", "gauge", "Number of open file descriptors."};
  fds.add(process.openFds);
  Family maxFds{"process_max_fds", "gauge", "Maximum number of open file descriptors."};
  maxFds.add(process.maxFds);
  Family start{"process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds."};
  start.add(process.startTime);
  for (const Family* family : {&cpu, &resident, &virt, &fds, &maxFds, &start}) out.write(*family);
}

// The whole text has to be a number: an empty one, "12a", a leading space or an overflow gives
// false. For "12a" the value has already been set to 12 by then, so callers must not use it after
// a false.
template <typename T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// One entry of an Accept header: its media type and quality, and whether a version it names is
// one this endpoint writes.
struct AcceptEntry {
  std::string media;
  double quality = 1;
  bool versionOk = true;
};

// For example "Application/OpenMetrics-Text; version=1.0.0; q=0.5" gives the lower-cased media
// type, quality 0.5 and versionOk true. The media type is read first because a version is judged
// only for OpenMetrics; on other types it is ignored, as is a parameter without "=".
AcceptEntry parseAcceptEntry(std::string_view entry) {
  const std::vector<std::string_view> parts = splitAt(entry, ';');
  AcceptEntry out;
  out.media = asciiLower(trimAsciiSpace(parts[0]));
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = trimAsciiSpace(parts[i]);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = asciiLower(trimAsciiSpace(param.substr(0, eq)));
    const std::string_view value = trimAsciiSpace(param.substr(eq + 1));
    if (key == "q") {
      // An unreadable quality counts as 0: the entry is then not acceptable.
      if (!parseNumber(value, out.quality)) out.quality = 0;
    } else if (key == "version" && out.media == kOpenMetricsMedia) {
      out.versionOk = value == "1.0.0";
    }
  }
  return out;
}

uint64_t countOpenFds() {
  uint64_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are directory entries but not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The directory's own descriptor was open while it was read.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

// Works on the text of /proc/self/stat and /proc/stat passed to it and reads nothing itself. The
// descriptor figures are not in that text, so readProcessFigures fills them in.
Result<ProcessFigures> parseProcessStat(std::string_view pidStat, std::string_view systemStat,
                                        long ticksPerSecond, long pageSize) {
  const Status malformed = Status::error("process stat: malformed");
  // The command name in parentheses may hold spaces and parentheses itself.
  const size_t close = pidStat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return malformed;
  std::vector<std::string_view> fields;
  for (std::string_view field : splitAt(trimAsciiSpace(pidStat.substr(close + 1)), ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  // Fields from the state (the third) on: utime and stime are the 14th and 15th, starttime,
  // vsize and rss the 22nd to 24th.
  constexpr size_t kFirst = 3;
  // fields[0] is the third field, so field n is at n - 3: utime at 11, rss at 21. At least 22
  // entries are therefore needed before any is read.
  if (fields.size() < 24 - kFirst + 1) return malformed;
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!parseNumber(fields[14 - kFirst], utime) || !parseNumber(fields[15 - kFirst], stime) ||
      !parseNumber(fields[22 - kFirst], start) || !parseNumber(fields[23 - kFirst], vsize) ||
      !parseNumber(fields[24 - kFirst], rss)) {
    return malformed;
  }
  std::optional<uint64_t> bootTime;
  for (std::string_view line : splitAt(systemStat, '\n')) {
    if (!line.starts_with("btime ")) continue;
    uint64_t value = 0;
    if (parseNumber(trimAsciiSpace(line.substr(6)), value)) bootTime = value;
    // The first btime line decides, readable or not. Without a boot time the start time cannot be
    // placed on the Unix clock, so the whole result is an error.
    break;
  }
  if (!bootTime) return Status::error("process stat: no boot time");
  const double ticks = static_cast<double>(ticksPerSecond);
  ProcessFigures figures;
  figures.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  // The start is counted in ticks since boot: with 100 ticks a second, a boot at 1,700,000,000 and
  // 12,345 ticks give 1,700,000,123.45.
  figures.startTime = static_cast<double>(*bootTime) + static_cast<double>(start) / ticks;
  figures.virtualBytes = vsize;
  // The kernel gives the resident size in pages but the virtual size in bytes: 2560 pages of 4096
  // are 10,485,760 bytes.
  figures.residentBytes = rss * static_cast<uint64_t>(pageSize);
  return figures;
}

// If a file cannot be read or parsed there are no process figures at all, and writeMetrics leaves
// the section out. A sysconf that fails returns -1, which parseProcessStat refuses. The descriptor
// limit is the soft one, the one in force.
std::optional<ProcessFigures> readProcessFigures() {
  const auto pidStat = readFile("/proc/self/stat");
  const auto systemStat = readFile("/proc/stat");
  if (!pidStat.ok() || !systemStat.ok()) return std::nullopt;
  auto figures =
      parseProcessStat(*pidStat, *systemStat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (!figures.ok()) return std::nullopt;
  figures->openFds = countOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) figures->maxFds = limit.rlim_cur;
  return *figures;
}

MetricsFormat negotiateMetricsFormat(std::string_view accept) {
  double openMetrics = 0;
  double others = 0;
  for (std::string_view entry : splitAt(accept, ',')) {
    if (trimAsciiSpace(entry).empty()) continue;
    const AcceptEntry parsed = parseAcceptEntry(entry);
    if (parsed.media == kOpenMetricsMedia) {
      if (parsed.versionOk) openMetrics = std::max(openMetrics, parsed.quality);
    } else {
      others = std::max(others, parsed.quality);
    }
  }
  // A tie goes to OpenMetrics, but it has to be asked for with a quality above 0. An empty header
  // leaves both at 0 and gets text, so a request is not refused over its Accept header.
  return openMetrics > 0 && openMetrics >= others ? MetricsFormat::kOpenMetrics
                                                  : MetricsFormat::kText;
}

std::string_view metricsContentType(MetricsFormat format) {
  return format == MetricsFormat::kOpenMetrics ? kOpenMetricsType : kTextType;
}

std::string writeMetrics(const MetricsInput& input, MetricsFormat format) {
  Exposition out(format);

  Family up{"quillon_up", "gauge",
            "1 when the line is up: no outage goes on (before the line watch has figures: a "
            "resolver answered the last telemetry ping)."};
  // The line watch decides when it has figures, even if the last telemetry ping says otherwise.
  // With neither source the family stays empty and quillon_up is absent, which is not the same as
  // 0.
  if (input.line) {
    up.add(!input.line->inOutage);
  } else if (input.telemetry) {
    up.add(input.telemetry->online);
  }
  out.write(up);
  if (input.echoes) writeEchoes(out, *input.echoes);
  if (input.line) writeLine(out, *input.line);
  if (input.telemetry) writeTelemetry(out, *input.telemetry);
  if (input.speed) writeSpeed(out, *input.speed);

  Family uploads{"quillon_cloud_uploads", "counter",
                 "Telemetry records posted to the cloud, by result."};
  uploads.add({{"result", "success"}}, input.uploads.successes);
  uploads.add({{"result", "failure"}}, input.uploads.failures);
  out.write(uploads);
  Family paired{"quillon_paired", "gauge", "1 when the agent holds a usable device token."};
  paired.add(input.paired);
  out.write(paired);
  Family build{"quillon_build_info", "gauge", "The agent's version and architecture."};
  build.add({{"arch", input.arch}, {"version", input.version}}, uint64_t{1});
  out.write(build);

  if (input.process) writeProcess(out, *input.process);
  return out.finish();
}

// The sources are optional callables: one that is not set leaves its input empty, and writeMetrics
// then skips that section. The remaining figures are fetched directly from the modules that own
// them.
MetricsInput gatherMetrics(const MetricsSources& sources) {
  MetricsInput input;
  if (sources.echoes) input.echoes = sources.echoes();
  if (sources.line) input.line = sources.line();
  input.telemetry = lastTelemetryFigures();
  // This process's last test with its latency under load; the one kept from before it otherwise.
  input.speed = lastLocalSpeedResult();
  if (!input.speed) input.speed = lastSpeedResult();
  input.uploads = uploadCounts();
  input.paired = paired();
  input.version = kVersion;
  input.arch = kBuildArch;
  input.process = readProcessFigures();
  return input;
}

// The closure owns the sources and calls them anew for each request. One format value drives both
// the body and the Content-Type, which have to agree for the scraper to parse the reply, and
// no-store keeps a cache from serving old figures.
Handler metricsHandler(MetricsSources sources) {
  return [sources = std::move(sources)](HttpRequest& request, HttpResponse& response) {
    const MetricsFormat format = negotiateMetricsFormat(request.header("Accept"));
    const std::string text = writeMetrics(gatherMetrics(sources), format);
    response.setHeader("Content-Type", std::string(metricsContentType(format)));
    response.setHeader("Cache-Control", "no-store");
    response.send(200, text);
  };
}

}  // namespace quillon
