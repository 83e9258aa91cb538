/*
 * Checks the metrics reply from three sides: what is written for a given input, which format the
 * Accept header picks, and what is read from /proc and from the figures the agent keeps in memory.
 * Small builders make the input structures, fullInput joins them into one complete input, and two
 * tables hold the samples and families expected for it. Helpers take a reply apart, so that both
 * formats can be held against the same tables. The handler tests work on counts, telemetry and a
 * token that outlive a single test, so they compare with counts taken beforehand and store the
 * token they need.
 */
#include "gui_other/metrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/token.h"
#include "platform/process.h"
#include "platform/text.h"
#include "process/identity.h"
#include "support/fake_request.h"
#include "support/files.h"

namespace quillon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Times go in as milliseconds and come out as seconds, so a median of 1.5 is expected as 0.0015. A
// time left out stays nullopt and must give no sample. The loss is not a field here: it follows
// from the two counts, so 10 sent and 9 answered give 0.1.
EchoWindowFigures window(uint32_t sent, uint32_t answered, std::optional<double> medianMs = {},
                         std::optional<double> p95Ms = {}, std::optional<double> jitterMs = {}) {
  EchoWindowFigures figures;
  figures.sent = sent;
  figures.answered = answered;
  figures.medianMs = medianMs;
  figures.p95Ms = p95Ms;
  figures.jitterMs = jitterMs;
  return figures;
}

// `cause` decides two fields at once: a value means an outage is on and gives its text, nullopt
// means no outage and an empty text. A test therefore cannot set a cause while leaving the line
// up.
LineFigures lineFigures(uint64_t outages, uint64_t blips, double outageSeconds,
                        std::optional<std::string> cause) {
  LineFigures figures;
  figures.outages = outages;
  figures.blips = blips;
  figures.outageSeconds = outageSeconds;
  figures.inOutage = cause.has_value();
  figures.cause = cause.value_or("");
  return figures;
}

// `dnsMs` also decides whether the DNS check passed, so leaving it out describes a failed check
// with no duration. The other fields keep their defaults, and fullInput fills in the traffic ones
// afterwards.
TelemetryFigures telemetry(double ts, bool online, std::optional<double> dnsMs = {}) {
  TelemetryFigures figures;
  figures.ts = ts;
  figures.online = online;
  figures.dnsOk = dnsMs.has_value();
  figures.dnsMs = dnsMs;
  return figures;
}

// The window gives the times and the loss ratio, the two totals give the counters, and they need
// not agree: a target can have 10 probes in its window and 100 in total.
EchoTargetState target(std::string address, EchoTargetKind kind, EchoWindowFigures window,
                       uint64_t sentTotal, uint64_t answeredTotal) {
  return {{std::move(address), kind}, window, sentTotal, answeredTotal};
}

// Every family filled, with a target whose window sent nothing and a speed test without its
// idle round trip.
MetricsInput fullInput() {
  MetricsInput input;
  EchoSnapshot echoes;
  echoes.targets = {
      target("192.168.1.1", EchoTargetKind::kGateway, window(10, 9, 1.5, 3, 0.25), 100, 97),
      target("1.1.1.1", EchoTargetKind::kResolver, window(10, 10, 12, 20, 2), 50, 50),
      target("9.9.9.9", EchoTargetKind::kResolver, {}, 0, 0)};
  // The line's p95 is left unset because the expected tables have no p95 family for the line, only
  // for the targets.
  echoes.line = window(20, 19, 12, std::nullopt, 2);
  input.echoes = echoes;
  // An outage is on here while the telemetry below says online. The disagreement is deliberate
  // input: the expected "quillon_up 0" holds only if the line watch outranks the telemetry.
  input.line = lineFigures(2, 5, 75.5, "gateway unreachable");
  input.telemetry = telemetry(1700000000, true, 25);
  input.telemetry->trafficOk = true;
  input.telemetry->bytesSent = 1000;
  input.telemetry->bytesReceived = 2000;
  // Rates are in megabits per second and are expected in bytes: 95.5 * 1000000 / 8 = 11937500, and
  // 20 gives 2500000. The null ping must drop the idle latency family altogether, and the mode and
  // error have no sample in the expected table.
  input.speed = std::make_shared<const Json>(Json{{"ts", 1699999000},
                                                  {"down_mbps", 95.5},
                                                  {"up_mbps", 20},
                                                  {"ping_ms", nullptr},
                                                  {"mode", "auto"},
                                                  {"error", "ping: timed out"}});
  input.uploads = {3, 1};
  input.paired = true;
  input.version = "30.0.0";
  input.arch = "amd64";
  // Filled by position: CPU seconds, start time, resident bytes, virtual bytes, open descriptors,
  // limit. The reply uses another order, with the start time last.
  input.process = ProcessFigures{1.25, 1699990000, 8388608, 100000000, 12, 1024};
  return input;
}

const std::vector<std::string> kFullSamples = {
    "quillon_up 0",
    R"(quillon_echo_rtt_median_seconds{target="192.168.1.1",kind="gateway"} 0.0015)",
    R"(quillon_echo_rtt_median_seconds{target="1.1.1.1",kind="resolver"} 0.012)",
    R"(quillon_echo_rtt_p95_seconds{target="192.168.1.1",kind="gateway"} 0.003)",
    R"(quillon_echo_rtt_p95_seconds{target="1.1.1.1",kind="resolver"} 0.02)",
    R"(quillon_echo_jitter_seconds{target="192.168.1.1",kind="gateway"} 0.00025)",
    R"(quillon_echo_jitter_seconds{target="1.1.1.1",kind="resolver"} 0.002)",
    R"(quillon_echo_loss_ratio{target="192.168.1.1",kind="gateway"} 0.1)",
    R"(quillon_echo_loss_ratio{target="1.1.1.1",kind="resolver"} 0)",
    R"(quillon_echo_sent_total{target="192.168.1.1",kind="gateway"} 100)",
    R"(quillon_echo_sent_total{target="1.1.1.1",kind="resolver"} 50)",
    R"(quillon_echo_sent_total{target="9.9.9.9",kind="resolver"} 0)",
    R"(quillon_echo_answered_total{target="192.168.1.1",kind="gateway"} 97)",
    R"(quillon_echo_answered_total{target="1.1.1.1",kind="resolver"} 50)",
    R"(quillon_echo_answered_total{target="9.9.9.9",kind="resolver"} 0)",
    "quillon_line_rtt_median_seconds 0.012",
    "quillon_line_jitter_seconds 0.002",
    "quillon_line_loss_ratio 0.05",
    "quillon_outages_total 2",
    "quillon_blips_total 5",
    "quillon_outage_seconds_total 75.5",
    R"(quillon_outage_cause{cause="gateway unreachable"} 1)",
    "quillon_telemetry_timestamp_seconds 1700000000",
    "quillon_dns_check_success 1",
    "quillon_dns_check_duration_seconds 0.025",
    "quillon_http_check_success 0",
    "quillon_interface_transmit_bytes_total 1000",
    "quillon_interface_receive_bytes_total 2000",
    "quillon_speedtest_download_bytes_per_second 11937500",
    "quillon_speedtest_upload_bytes_per_second 2500000",
    "quillon_speedtest_timestamp_seconds 1699999000",
    R"(quillon_cloud_uploads_total{result="success"} 3)",
    R"(quillon_cloud_uploads_total{result="failure"} 1)",
    "quillon_paired 1",
    R"(quillon_build_info{arch="amd64",version="30.0.0"} 1)",
    "process_cpu_seconds_total 1.25",
    "process_resident_memory_bytes 8388608",
    "process_virtual_memory_bytes 100000000",
    "process_open_fds 12",
    "process_max_fds 1024",
    "process_start_time_seconds 1699990000",
};

// The families' names and types, in order, as the text format names them.
const std::vector<std::pair<std::string, std::string>> kFullFamilies = {
    {"quillon_up", "gauge"},
    {"quillon_echo_rtt_median_seconds", "gauge"},
    {"quillon_echo_rtt_p95_seconds", "gauge"},
    {"quillon_echo_jitter_seconds", "gauge"},
    {"quillon_echo_loss_ratio", "gauge"},
    {"quillon_echo_sent_total", "counter"},
    {"quillon_echo_answered_total", "counter"},
    {"quillon_line_rtt_median_seconds", "gauge"},
    {"quillon_line_jitter_seconds", "gauge"},
    {"quillon_line_loss_ratio", "gauge"},
    {"quillon_outages_total", "counter"},
    {"quillon_blips_total", "counter"},
    {"quillon_outage_seconds_total", "counter"},
    {"quillon_outage_cause", "gauge"},
    {"quillon_telemetry_timestamp_seconds", "gauge"},
    {"quillon_dns_check_success", "gauge"},
    {"quillon_dns_check_duration_seconds", "gauge"},
    {"quillon_http_check_success", "gauge"},
    {"quillon_interface_transmit_bytes_total", "counter"},
    {"quillon_interface_receive_bytes_total", "counter"},
    {"quillon_speedtest_download_bytes_per_second", "gauge"},
    {"quillon_speedtest_upload_bytes_per_second", "gauge"},
    {"quillon_speedtest_timestamp_seconds", "gauge"},
    {"quillon_cloud_uploads_total", "counter"},
    {"quillon_paired", "gauge"},
    {"quillon_build_info", "gauge"},
    {"process_cpu_seconds_total", "counter"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_virtual_memory_bytes", "gauge"},
    {"process_open_fds", "gauge"},
    {"process_max_fds", "gauge"},
    {"process_start_time_seconds", "gauge"},
};

// The pieces are copied into strings because callers pass the text of a temporary reply and keep
// the result after that text is gone.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : splitAt(text, '\n')) out.emplace_back(line);
  return out;
}

// Dropping what starts with '#' removes the HELP and TYPE lines and also the closing "# EOF",
// which is why one table of samples serves both formats. The emptiness check keeps out a blank
// piece such as one after the final newline.
std::vector<std::string> samples(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// Each family's HELP and TYPE lines come together, HELP first, and name the family of the
// samples that follow them.
std::vector<std::pair<std::string, std::string>> families(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string help;
  for (const std::string& line : lines(text)) {
    if (line.starts_with("# HELP ")) {
      // Both prefixes are 7 characters long, so the name starts at index 7 and runs to the next
      // space. For "# HELP quillon_up ..." that space is at 17, which gives the 10 characters of
      // the name.
      help = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      const size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space - 7);
      // `help` keeps the last HELP name seen, so a TYPE line without its own HELP before it is
      // compared with an earlier family's name, or with nothing, and fails. The offending line is
      // printed with the failure.
      EXPECT_EQ(name, help) << line;
      out.emplace_back(name, line.substr(space + 1));
    }
  }
  return out;
}

// The samples alone would not show a wrong type or a missing header, so the families are checked
// as well. The last check pins the end of the text: the final sample, its newline and no "# EOF".
TEST(WriteMetrics, TextFormatShowsEveryFigure) {
  const std::string text = writeMetrics(fullInput(), MetricsFormat::kText);
  EXPECT_THAT(samples(text), ElementsAreArray(kFullSamples));
  EXPECT_THAT(families(text), ElementsAreArray(kFullFamilies));
  EXPECT_TRUE(text.ends_with("process_start_time_seconds 1699990000\n"));
}

// The samples must equal those of the text format, "_total" included; only the names in the HELP
// and TYPE lines change.
TEST(WriteMetrics, OpenMetricsNamesCountersWithoutTheSuffixAndEnds) {
  const std::string text = writeMetrics(fullInput(), MetricsFormat::kOpenMetrics);
  EXPECT_THAT(samples(text), ElementsAreArray(kFullSamples));
  std::vector<std::pair<std::string, std::string>> expected = kFullFamilies;
  for (auto& [name, type] : expected) {
    // Cuts the 6 characters of "_total", so "quillon_blips_total" is expected as "quillon_blips".
    // This relies on the counters in the table ending that way; gauges keep their names.
    if (type == "counter") name.resize(name.size() - std::string_view("_total").size());
  }
  EXPECT_THAT(families(text), ElementsAreArray(expected));
  EXPECT_TRUE(text.ends_with("process_start_time_seconds 1699990000\n# EOF\n"));
}

// Uploads, pairing and build info are not optional in the input, so they are written even for an
// otherwise empty one, with zeros where nothing was counted. There is no quillon_up either, since
// neither the line watch nor telemetry can tell.
TEST(WriteMetrics, AbsentPartsLeaveTheirFamiliesOut) {
  MetricsInput input;
  input.version = "1.2.3";
  input.arch = "arm64";
  const std::string text = writeMetrics(input, MetricsFormat::kText);
  EXPECT_THAT(samples(text),
              ElementsAre(R"(quillon_cloud_uploads_total{result="success"} 0)",
                          R"(quillon_cloud_uploads_total{result="failure"} 0)", "quillon_paired 0",
                          R"(quillon_build_info{arch="arm64",version="1.2.3"} 1)"));
}

TEST(WriteMetrics, UpFollowsTheLineWatchElseTheLastTelemetry) {
  struct Case {
    std::optional<LineFigures> line;
    std::optional<TelemetryFigures> telemetry;
    std::string up;  // the sample, or empty when absent
  };
  // The last two cases set the sources against each other: a line without an outage gives 1
  // despite offline telemetry, and an outage gives 0 despite online telemetry.
  const TelemetryFigures online = telemetry(1, true);
  const TelemetryFigures offline = telemetry(1, false);
  const LineFigures outage = lineFigures(0, 0, 0, "no network");
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, ""},
                                         {std::nullopt, online, "quillon_up 1"},
                                         {std::nullopt, offline, "quillon_up 0"},
                                         {LineFigures{}, offline, "quillon_up 1"},
                                         {outage, online, "quillon_up 0"}}) {
    MetricsInput input;
    input.line = c.line;
    input.telemetry = c.telemetry;
    // quillon_up is the first family, so looking at the front sample is enough. The list is never
    // empty here, because the upload counts are written for any input.
    const std::vector<std::string> got = samples(writeMetrics(input, MetricsFormat::kText));
    SCOPED_TRACE(c.up);
    if (c.up.empty()) {
      EXPECT_FALSE(got.front().starts_with("quillon_up")) << got.front();
    } else {
      EXPECT_EQ(got.front(), c.up);
    }
  }
}

// 8 megabits per second are 1000000 bytes per second, and 14 ms are 0.014 s. The null upload rate
// leaves its sample out instead of showing 0, and without a separate idle figure the ping stands
// for the idle latency.
TEST(WriteMetrics, SpeedTestFiguresInBaseUnits) {
  MetricsInput input;
  input.speed = std::make_shared<const Json>(
      Json{{"ts", 1700000000}, {"down_mbps", 8}, {"up_mbps", nullptr}, {"ping_ms", 14}});
  const std::vector<std::string> got = samples(writeMetrics(input, MetricsFormat::kText));
  // Nothing before the speed families is set in this input, so its samples come first. Taking
  // exactly three also shows that no upload sample stands between them.
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 3),
              ElementsAre("quillon_speedtest_download_bytes_per_second 1000000",
                          "quillon_speedtest_idle_latency_seconds 0.014",
                          "quillon_speedtest_timestamp_seconds 1700000000"));
}

// With both figures present, `idle_ms` wins over `ping_ms`: the expected latency is 0.0125, not
// 0.014. The loaded latency is one family with a direction label, and the null upload side gives
// no sample while the download side, 112.5 ms, is still written as 0.1125.
TEST(WriteMetrics, SpeedTestUnderLoadGivesItsIdleAndLoadedLatency) {
  MetricsInput input;
  input.speed = std::make_shared<const Json>(Json{{"ts", 1700000000},
                                                  {"down_mbps", 8},
                                                  {"ping_ms", 14},
                                                  {"idle_ms", 12.5},
                                                  {"loaded_down_ms", 112.5},
                                                  {"loaded_up_ms", nullptr}});
  const std::vector<std::string> got = samples(writeMetrics(input, MetricsFormat::kText));
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 4),
              ElementsAre("quillon_speedtest_download_bytes_per_second 1000000",
                          "quillon_speedtest_idle_latency_seconds 0.0125",
                          "quillon_speedtest_loaded_latency_seconds{direction=\"download\"} 0.1125",
                          "quillon_speedtest_timestamp_seconds 1700000000"));
}

// The outage totals describe the past and stay in the reply, while the cause belongs only to a
// running outage.
TEST(WriteMetrics, NoOutageMeansNoCauseSample) {
  MetricsInput input;
  input.line = lineFigures(1, 0, 4, std::nullopt);
  const std::string text = writeMetrics(input, MetricsFormat::kText);
  // The newlines on both sides tie the match to a whole line, so a value such as 45 or a longer
  // name ahead of it would not pass.
  EXPECT_THAT(text, HasSubstr("\nquillon_outage_seconds_total 4\n"));
  // Searches the raw text, not the samples, so HELP and TYPE lines left behind for a family with
  // no samples would fail too.
  EXPECT_THAT(text, Not(HasSubstr("quillon_outage_cause")));
}

TEST(WriteMetrics, LabelValuesAreEscaped) {
  struct Case {
    std::string cause;
    std::string written;
  };
  // In the raw strings a backslash is a plain character, so the fourth case turns one real newline
  // into a backslash and an "n". Left as it is, the newline would break the sample into two lines.
  // Text outside ASCII must pass through unchanged.
  for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                         {R"(say "hi")", R"(say \"hi\")"},
                                         {R"(a\b)", R"(a\\b)"},
                                         {"two\nlines", R"(two\nlines)"},
                                         {"caf\u00e9", "caf\u00e9"}}) {
    SCOPED_TRACE(c.cause);
    MetricsInput input;
    input.line = lineFigures(0, 0, 0, c.cause);
    for (MetricsFormat format : {MetricsFormat::kText, MetricsFormat::kOpenMetrics}) {
      EXPECT_THAT(writeMetrics(input, format),
                  HasSubstr("\nquillon_outage_cause{cause=\"" + c.written + "\"} 1\n"));
    }
  }
}

// OpenMetrics is chosen only when it is named: wildcards alone give the text format. An equal
// quality goes to OpenMetrics, as with 0.5 against 0.5, while 0.5 against 1 loses. Names match in
// any letter case, and a version other than 1.0.0, a quality of 0 or one that is not a number
// rules the entry out.
TEST(NegotiateMetricsFormat, Table) {
  struct Case {
    std::string accept;
    MetricsFormat format;
  };
  constexpr MetricsFormat kText = MetricsFormat::kText;
  constexpr MetricsFormat kOpen = MetricsFormat::kOpenMetrics;
  for (const Case& c : std::vector<Case>{
           {"", kText},
           {"*/*", kText},
           {"text/plain;version=0.0.4", kText},
           {"application/openmetrics-text", kOpen},
           {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
            "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
            kOpen},
           {"Application/OpenMetrics-Text; Version=1.0.0", kOpen},
           {"application/openmetrics-text;version=0.0.1", kText},
           {"application/openmetrics-text; version=1.0.0; q=0", kText},
           {"application/openmetrics-text;q=abc", kText},
           {"text/plain;q=1, application/openmetrics-text;q=0.5", kText},
           {"text/plain;q=0.5, application/openmetrics-text;q=0.5", kOpen},
           {"text/html,application/xhtml+xml,*/*;q=0.8", kText},
       }) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(negotiateMetricsFormat(c.accept), c.format);
  }
  EXPECT_EQ(metricsContentType(kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metricsContentType(kOpen),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// The boot time stands between other lines, so it has to be found by its name and not by its
// position.
constexpr char kSystemStat[] = "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";

// The second text has a process name with spaces and parentheses of its own, so the fields can
// only be counted from the last ")". Counting from the first one would shift them all.
TEST(ParseProcessStat, ReadsTheFigures) {
  for (const char* stat : {"1234 (quillon-agent) S 1 1234 1234 0 -1 4194304 500 0 0 0 250 75 0 0 "
                           "20 0 3 0 500 100000000 2048 18446744073709551615 1 1\n",
                           "1234 (a) b (c) S 1 1234 1234 0 -1 4194304 500 0 0 0 250 75 0 0 "
                           "20 0 3 0 500 100000000 2048 18446744073709551615 1 1\n"}) {
    SCOPED_TRACE(stat);
    const auto figures = parseProcessStat(stat, kSystemStat, 100, 4096);
    ASSERT_TRUE(figures.ok()) << figures.message();
    // User and system ticks are added and divided by the tick rate: (250 + 75) / 100 = 3.25.
    EXPECT_DOUBLE_EQ(figures->cpuSeconds, 3.25);
    // The start is given in ticks after boot: 500 / 100 = 5 seconds, added to the boot time
    // 1700000000.
    EXPECT_DOUBLE_EQ(figures->startTime, 1700000005);
    // Resident memory is counted in pages and so needs the page size, whereas the virtual size
    // below is already in bytes.
    EXPECT_EQ(figures->residentBytes, 2048u * 4096);
    EXPECT_EQ(figures->virtualBytes, 100000000u);
  }
}

TEST(ParseProcessStat, RefusesWhatItCannotRead) {
  struct Case {
    std::string stat;
    std::string system;
    std::string message;
  };
  const std::string good =
      "1 (x) S 1 1 1 0 -1 0 0 0 0 0 250 75 0 0 20 0 3 0 500 100000000 2048 1\n";
  // The first three spoil the process text: too few fields, no parenthesis, and a letter inside
  // the user time. The last two keep it good and spoil the system text, so the message must tell
  // which of the two texts failed.
  for (const Case& c : std::vector<Case>{
           {"1 (x) S 1 1 1 0", kSystemStat, "process stat: malformed"},
           {"no parenthesis", kSystemStat, "process stat: malformed"},
           {"1 (x) S 1 1 1 0 -1 0 0 0 0 0 2x0 75 0 0 20 0 3 0 500 100000000 2048 1\n", kSystemStat,
            "process stat: malformed"},
           {good, "cpu 1 2 3\n", "process stat: no boot time"},
           {good, "btime soon\n", "process stat: no boot time"},
       }) {
    SCOPED_TRACE(c.stat);
    const auto figures = parseProcessStat(c.stat, c.system, 100, 4096);
    ASSERT_FALSE(figures.ok());
    EXPECT_EQ(figures.message(), c.message);
  }
}

TEST(ReadProcessFigures, DescribesThisProcess) {
  const auto figures = readProcessFigures();
  // An assertion that stops the test, because the lines below dereference the optional.
  ASSERT_TRUE(figures.has_value());
  EXPECT_GT(figures->residentBytes, 0u);
  EXPECT_GE(figures->virtualBytes, figures->residentBytes);
  EXPECT_GE(figures->openFds, 3u);  // standard input, output and error at least
  EXPECT_GE(figures->maxFds, figures->openFds);
  // Catches a start time that was left as seconds since boot: without the boot time added it would
  // be far below this bound.
  EXPECT_GT(figures->startTime, 1.6e9);
}

// promtool's findings and exit status for `text`, or nullopt when promtool is not installed.
std::optional<std::string> promtoolCheck(const std::string& text) {
  if (!lookPath("promtool")) return std::nullopt;
  testing::TempDir dir;
  const std::string path = dir.path + "/metrics";
  testing::writeFile(path, text);
  // The path is handed over as "$1" and not pasted into the script, so the shell does not
  // interpret it. The echo puts promtool's exit status at the end of its findings, and it also
  // makes the shell itself end with 0 when promtool reports something.
  return runProcess(std::chrono::seconds(30), "sh",
                    {"-c", R"(promtool check metrics < "$1"; echo "status $?")", "sh", path});
}

TEST(WriteMetrics, PromtoolFindsNothingInTheTextFormat) {
  const auto found = promtoolCheck(writeMetrics(fullInput(), MetricsFormat::kText));
  if (!found) GTEST_SKIP() << "promtool is not installed (scripts/bootstrap installs it)";
  // An exact match: a single finding ahead of the status line would fail it, even with status 0.
  EXPECT_EQ(*found, "status 0\n");
}

// promtool reads OpenMetrics with the text format's parser, which takes a counter's samples for
// a family of their own: that and nothing else is what it may say about the OpenMetrics reply.
TEST(WriteMetrics, PromtoolFindsOnlyTheCounterNamingInOpenMetrics) {
  const auto found = promtoolCheck(writeMetrics(fullInput(), MetricsFormat::kOpenMetrics));
  if (!found) GTEST_SKIP() << "promtool is not installed (scripts/bootstrap installs it)";
  std::string expected;
  std::vector<std::string> counters;
  for (const auto& [name, type] : kFullFamilies) {
    if (type == "counter") counters.push_back(name);
  }
  // The findings are expected in name order, while the table is in the order of the reply, so the
  // names are sorted before the text is built.
  std::sort(counters.begin(), counters.end());
  for (const std::string& name : counters) expected += name + " no help text\n";
  EXPECT_EQ(*found, expected + "status 3\n");
}

TEST(MetricsHandler, ServesTheSourcesAndTheKeptFigures) {
  publishTelemetryFigures(telemetry(1700000123, true, 7));
  // The upload counts belong to the whole process and other tests may have raised them, so the
  // checks below use the difference: one more success and two more failures.
  const UploadCounts before = uploadCounts();
  countUpload(true);
  countUpload(false);
  countUpload(false);
  storeToken(std::string(40, 'k'));
  MetricsSources sources;
  // Three of four probes answered give the expected loss of 0.25, while the answered counter comes
  // from the total, 31, and not from the window.
  sources.echoes = [] {
    EchoSnapshot snapshot;
    snapshot.targets = {target("9.9.9.9", EchoTargetKind::kResolver, window(4, 3), 40, 31)};
    return std::optional<EchoSnapshot>(snapshot);
  };
  sources.line = [] { return std::optional<LineFigures>(lineFigures(0, 3, 0, std::nullopt)); };
  const Handler handler = metricsHandler(sources);

  testing::FakeRequest request("GET", "/metrics");
  request.withHeader("Accept", "application/openmetrics-text; version=1.0.0");
  testing::FakeResponse response;
  handler(request, response);
  // The reply is already written at this point, so changing the token no longer affects the
  // quillon_paired value checked below.
  storeToken("");
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  const std::vector<std::string> got = samples(response.body());
  // Only the samples this test controls are looked up, in no fixed order; the process figures
  // differ from run to run. The doubled braces in the format strings stand for single ones in the
  // label set.
  for (const std::string& sample :
       {std::string("quillon_up 1"),
        std::string(R"(quillon_echo_loss_ratio{target="9.9.9.9",kind="resolver"} 0.25)"),
        std::string(R"(quillon_echo_answered_total{target="9.9.9.9",kind="resolver"} 31)"),
        std::string("quillon_blips_total 3"),
        std::string("quillon_telemetry_timestamp_seconds 1700000123"),
        std::string("quillon_dns_check_duration_seconds 0.007"),
        fmt::format(R"(quillon_cloud_uploads_total{{result="success"}} {})", before.successes + 1),
        fmt::format(R"(quillon_cloud_uploads_total{{result="failure"}} {})", before.failures + 2),
        std::string("quillon_paired 1"),
        fmt::format(R"(quillon_build_info{{arch="{}",version="{}"}} 1)", kBuildArch, kVersion)}) {
    EXPECT_THAT(got, ::testing::Contains(sample));
  }
  // Here the value is unknown, so just the presence of the sample is checked, as proof that the
  // handler gathers the process figures itself.
  EXPECT_THAT(response.body(), HasSubstr("\nprocess_open_fds "));
  EXPECT_TRUE(response.body().ends_with("# EOF\n"));
}

// Default sources hold unset functions, which must be skipped and not called. The request has no
// Accept header, so the reply is in the text format.
TEST(MetricsHandler, WithoutSourcesTheLineWatchFamiliesAreAbsent) {
  storeToken("");  // other tests in this program may leave a token behind
  testing::FakeRequest request("GET", "/metrics");
  testing::FakeResponse response;
  metricsHandler({})(request, response);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // quillon_up is not in this list: telemetry published by another test in the same program is
  // enough to bring it into the reply.
  for (const char* family : {"quillon_echo_", "quillon_line_", "quillon_outage", "quillon_blips"}) {
    EXPECT_THAT(response.body(), Not(HasSubstr(family)));
  }
  EXPECT_THAT(response.body(), HasSubstr("\nquillon_paired 0\n"));
  EXPECT_FALSE(response.body().ends_with("# EOF\n"));
}

}  // namespace
}  // namespace quillon
