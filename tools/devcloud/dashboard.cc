#include "dashboard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "embedded/dashboard.css.h"
#include "embedded/dashboard.html.h"
#include "embedded/index.html.h"
#include "embedded/message.html.h"
#include "embedded/radio_panel.html.h"
#include "platform/html.h"

namespace quillon::devcloud {
namespace {

// How often the open dashboard fetches its live panels again.
constexpr int kRefreshMilliseconds = 3000;
// A trace's output is shown up to this many bytes; the whole result stays in the JSON view.
constexpr size_t kTracePreviewBytes = 4000;

constexpr char kNone[] = "—";
// These pages spell the double quote as a numeric reference.
constexpr std::string_view kQuote = "&#34;";

// Loopback and LAN times are fractions of a millisecond: they keep two decimals.
std::string milliseconds(std::optional<double> ms) {
  if (!ms) return kNone;
  return *ms < 10 ? fmt::format("{:.2f} ms", *ms) : fmt::format("{:.1f} ms", *ms);
}

std::string yesNo(std::optional<bool> value, const char* yes = "yes", const char* no = "no") {
  if (!value) return kNone;
  return *value ? fmt::format(R"(<span class="ok">{}</span>)", yes)
                : fmt::format(R"(<span class="bad">{}</span>)", no);
}

// Bytes with a binary unit: "512 B", "1.5 KiB"...
std::string byteCount(double bytes, const char* suffix = "") {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (std::fabs(bytes) >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} {}{}", bytes, units[unit], suffix);
  return fmt::format("{:.1f} {}{}", bytes, units[unit], suffix);
}

std::string localTime(double unixSeconds) {
  if (unixSeconds <= 0) return kNone;
  const time_t seconds = static_cast<time_t>(unixSeconds);
  struct tm parts {};
  localtime_r(&seconds, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string row(std::string_view name, std::string_view valueHTML) {
  return fmt::format("<tr><th>{}</th><td>{}</td></tr>", name, valueHTML);
}

std::string jsonBlock(const Json& value) {
  return "<details><summary>JSON</summary><pre>" + escapeHTML(value.dump(2), kQuote) +
         "</pre></details>";
}

std::string connectionPanel(const Device& device) {
  std::string html = R"(<section class="panel"><h2>Connection</h2>)";
  if (device.telemetry.empty()) {
    return html + R"(<p class="muted">No telemetry yet.</p></section>)";
  }
  const Received& last = device.telemetry.back();
  const Json& sample = objectAt(last.record, "sample");
  const Json& agent = objectAt(last.record, "agent");
  html += "<table>";
  html += row("Received", escapeHTML(localTime(last.receivedAt), kQuote));
  html += row("Online", yesNo(boolAt(sample, "online")));
  html += row("Latency", milliseconds(numberAt(sample, "latency")));
  const auto loss = numberAt(sample, "loss");
  html += row("Loss", loss ? fmt::format("{:.1f} %", *loss) : kNone);
  html += row("DNS check", yesNo(boolAt(sample, "dns_ok"), "ok", "failed") + " " +
                               milliseconds(numberAt(sample, "dns_ms")));
  html += row("HTTP check", yesNo(boolAt(sample, "http_ok"), "ok", "failed") + " " +
                                milliseconds(numberAt(sample, "http_ms")));
  html += row("Platform", escapeHTML(textAt(last.record, "platform"), kQuote));
  html += row("Agent",
              escapeHTML(textAt(agent, "version") + " on " + textAt(agent, "hostname"), kQuote));
  html += "</table><h2>Resolvers</h2><table><tr><th>Resolver</th><th>Host</th><th>Reply</th></tr>";
  for (const Json& probe : arrayAt(sample, "probes")) {
    html += fmt::format("<tr><td>{}</td><td>{}</td><td>{} {}</td></tr>",
                        escapeHTML(textAt(probe, "label"), kQuote),
                        escapeHTML(textAt(probe, "host"), kQuote), yesNo(boolAt(probe, "ok")),
                        milliseconds(numberAt(probe, "latency")));
  }
  return html + "</table>" + jsonBlock(last.record) + "</section>";
}

std::string linkPanel(const Device& device) {
  std::string html = R"(<section class="panel"><h2>Wi-Fi and traffic</h2>)";
  if (device.telemetry.empty()) return html + R"(<p class="muted">No telemetry yet.</p></section>)";
  const Json& record = device.telemetry.back().record;
  const Json& wifi = objectAt(record, "wifi");
  const Json& sample = objectAt(record, "sample");
  html += "<table>";
  html += row("Wi-Fi", yesNo(boolAt(wifi, "connected"), "connected", "not connected"));
  html += row("Interface", escapeHTML(textAt(wifi, "interface"), kQuote));
  if (boolAt(wifi, "connected").value_or(false)) {
    html += row("Network", escapeHTML(textAt(wifi, "ssid"), kQuote));
    const auto signal = numberAt(wifi, "signal");
    const auto dbm = numberAt(wifi, "signal_dbm");
    html += row("Signal",
                signal ? fmt::format("{:.0f} % ({:.1f} dBm)", *signal, dbm.value_or(0)) : kNone);
    html += row("Link rate", escapeHTML(textAt(wifi, "rx_rate"), kQuote));
    html += row("Channel", escapeHTML(textAt(wifi, "channel"), kQuote));
  }
  html += row("Upload", byteCount(numberAt(sample, "bw_up").value_or(0), "/s"));
  html += row("Download", byteCount(numberAt(sample, "bw_down").value_or(0), "/s"));
  html += row("Sent in total", byteCount(numberAt(sample, "total_up").value_or(0)));
  html += row("Received in total", byteCount(numberAt(sample, "total_down").value_or(0)));
  return html + "</table></section>";
}

std::string worldMapTable(const Json& worldmap) {
  std::string html =
      "<table><tr><th>Target</th><th>Address</th><th>Country</th><th>Position</th>"
      "<th>Latency</th></tr>";
  for (const Json& target : arrayAt(worldmap, "targets")) {
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{:.2f}, {:.2f}</td><td>{} {}</td></tr>",
        escapeHTML(textAt(target, "name"), kQuote), escapeHTML(textAt(target, "ip"), kQuote),
        escapeHTML(textAt(target, "cc"), kQuote), numberAt(target, "lat").value_or(0),
        numberAt(target, "lon").value_or(0), yesNo(boolAt(target, "ok")),
        milliseconds(numberAt(target, "latency")));
  }
  return html + "</table>";
}

std::string worldMapPanel(const Device& device) {
  std::string html = R"(<section class="panel"><h2>World map</h2>)";
  if (device.telemetry.empty()) return html + R"(<p class="muted">No telemetry yet.</p></section>)";
  const Json& worldmap = objectAt(device.telemetry.back().record, "worldmap");
  if (arrayAt(worldmap, "targets").empty()) {
    return html + R"(<p class="muted">No scan yet.</p></section>)";
  }
  html += "<p>Scanned " +
          escapeHTML(localTime(numberAt(worldmap, "last_scan").value_or(0)), kQuote) + "</p>";
  return html + worldMapTable(worldmap) + "</section>";
}

std::string speedTable(const Json& speed) {
  auto mbps = [](std::optional<double> v) { return v ? fmt::format("{:.2f} Mbit/s", *v) : kNone; };
  std::string html = "<table>";
  html += row("Measured", escapeHTML(localTime(numberAt(speed, "ts").value_or(0)), kQuote));
  html += row("Download", mbps(numberAt(speed, "down_mbps")));
  html += row("Upload", mbps(numberAt(speed, "up_mbps")));
  html += row("Ping", milliseconds(numberAt(speed, "ping_ms")));
  html += row("Mode", escapeHTML(textAt(speed, "mode"), kQuote));
  const std::string error = textAt(speed, "error");
  if (!error.empty())
    html += row("Error", R"(<span class="bad">)" + escapeHTML(error, kQuote) + "</span>");
  return html + "</table>";
}

std::string speedPanel(const Device& device) {
  std::string html = R"(<section class="panel"><h2>Last speed test</h2>)";
  // The newest of what telemetry carries and what the automatic tests posted.
  const Json* speed = nullptr;
  double newest = -1;
  if (!device.telemetry.empty()) {
    const Json& carried = objectAt(device.telemetry.back().record, "speed");
    if (!carried.empty()) {
      speed = &carried;
      newest = numberAt(carried, "ts").value_or(0);
    }
  }
  if (!device.speedResults.empty()) {
    const Json& posted = device.speedResults.back().record;
    if (numberAt(posted, "ts").value_or(0) >= newest) speed = &posted;
  }
  if (speed == nullptr) return html + R"(<p class="muted">No speed test yet.</p></section>)";
  return html + speedTable(*speed) + "</section>";
}

std::string resultSummary(const JobResult& result) {
  if (!result.ok) {
    return R"(<span class="bad">refused: )" + escapeHTML(textAt(result.result, "error"), kQuote) +
           "</span>";
  }
  const Json& r = result.result;
  if (result.type == "ping") {
    return fmt::format("{} of {} answered, loss {:.1f} %, avg {}",
                       numberAt(r, "received").value_or(0), numberAt(r, "sent").value_or(0),
                       numberAt(r, "loss").value_or(0), milliseconds(numberAt(r, "avg")));
  }
  if (result.type == "trace") {
    const std::string error = textAt(r, "error");
    if (!error.empty()) return R"(<span class="bad">)" + escapeHTML(error, kQuote) + "</span>";
    std::string raw = textAt(r, "raw");
    if (raw.size() > kTracePreviewBytes) raw = raw.substr(0, kTracePreviewBytes) + "…";
    return "<pre>" + escapeHTML(raw, kQuote) + "</pre>";
  }
  if (result.type == "worldmap") return worldMapTable(r);
  if (result.type == "speedtest") return speedTable(r);
  return "";
}

std::string jobsPanel(const Device& device) {
  std::string html = R"(<section class="panel"><h2>Jobs</h2>)";
  std::vector<std::string> waiting;
  for (const Job& job : device.queued) {
    waiting.push_back(escapeHTML(job.type, kQuote) + " #" + escapeHTML(job.id.dump(), kQuote) +
                      " (queued)");
  }
  for (const Job& job : device.sent) {
    waiting.push_back(escapeHTML(job.type, kQuote) + " #" + escapeHTML(job.id.dump(), kQuote) +
                      " (running)");
  }
  if (!waiting.empty())
    html += "<p>Waiting: " + fmt::format("{}", fmt::join(waiting, ", ")) + "</p>";
  if (device.results.empty()) return html + R"(<p class="muted">No job results yet.</p></section>)";
  html += "<table><tr><th>Job</th><th>Received</th><th>Result</th></tr>";
  for (auto it = device.results.rbegin(); it != device.results.rend(); ++it) {
    html += fmt::format(
        "<tr><td>#{} {}<br><span class=\"muted\">{}</span></td><td>{}</td>"
        "<td>{}{}</td></tr>",
        escapeHTML(it->id.dump(), kQuote), escapeHTML(it->type, kQuote),
        escapeHTML(it->request.dump(), kQuote), escapeHTML(localTime(it->receivedAt), kQuote),
        resultSummary(*it), jsonBlock(it->result));
  }
  return html + "</table></section>";
}

}  // namespace

// Latency (line, left scale) and loss (line, 0 to 100 %) over the kept points, with the stretches
// where the device was offline shaded, drawn as inline SVG.
std::string historyPanel(const Device& device) {
  std::string html = R"(<section class="panel wide"><h2>Latency and loss</h2>)";
  if (device.history.size() < 2) {
    return html + R"(<p class="muted">Not enough telemetry for a chart yet.</p></section>)";
  }
  constexpr double kWidth = 720, kHeight = 180, kLeft = 44, kRight = 40, kTop = 8, kBottom = 22;
  constexpr double kGapSeconds = 300;  // points further apart are not joined
  const double from = device.history.front().ts;
  const double to = std::max(device.history.back().ts, from + 1);
  double maxLatency = 1;
  for (const HistoryPoint& p : device.history) {
    if (p.latency) maxLatency = std::max(maxLatency, *p.latency);
  }
  maxLatency = std::ceil(maxLatency / 10) * 10;
  const auto x = [&](double ts) { return kLeft + (ts - from) / (to - from) * (kWidth - kLeft - kRight); };
  const auto y = [&](double v, double top) { return kTop + (1 - std::min(v, top) / top) * (kHeight - kTop - kBottom); };

  std::string shading;
  std::string latency;
  std::string loss;
  size_t outages = 0;
  for (size_t i = 0; i < device.history.size(); ++i) {
    const HistoryPoint& p = device.history[i];
    const bool joined = i > 0 && p.ts - device.history[i - 1].ts <= kGapSeconds;
    if (!p.online) {
      if (i == 0 || device.history[i - 1].online || !joined) ++outages;
      const double end = i + 1 < device.history.size() &&
                                 device.history[i + 1].ts - p.ts <= kGapSeconds
                             ? device.history[i + 1].ts
                             : p.ts;
      shading += fmt::format(R"(<rect class="outage" x="{:.1f}" y="{}" width="{:.1f}" height="{}"/>)",
                             x(p.ts), kTop, std::max(1.0, x(end) - x(p.ts)), kHeight - kTop - kBottom);
    }
    if (p.latency) {
      const bool previous = joined && device.history[i - 1].latency.has_value();
      latency += fmt::format("{}{:.1f} {:.1f}", previous ? "L" : "M", x(p.ts), y(*p.latency, maxLatency));
    }
    loss += fmt::format("{}{:.1f} {:.1f}", joined ? "L" : "M", x(p.ts), y(p.loss, 100));
  }
  html += fmt::format(
      R"(<svg class="chart" viewBox="0 0 {w} {h}" role="img" aria-label="latency and loss">)"
      R"(<style>.outage{{fill:rgba(198,40,40,.18)}}text{{font-size:11px;fill:#6b7785}}</style>{shade})"
      R"(<line x1="{l}" x2="{r}" y1="{b}" y2="{b}" stroke="#c8d0d8"/>)"
      R"(<text x="{lt}" y="{t1}" text-anchor="end">{max} ms</text><text x="{lt}" y="{b}" text-anchor="end">0</text>)"
      R"(<text x="{rt}" y="{t1}">100 %</text><text x="{rt}" y="{b}">0 %</text>)"
      R"(<path d="{lat}" fill="none" stroke="#1d6fd1" stroke-width="1.5"/>)"
      R"(<path d="{loss}" fill="none" stroke="#c62828" stroke-width="1.2" stroke-dasharray="4 2"/>)"
      R"(<text x="{l}" y="{h2}">{from}</text><text x="{r}" y="{h2}" text-anchor="end">{to}</text></svg>)",
      fmt::arg("w", kWidth), fmt::arg("h", kHeight), fmt::arg("shade", shading),
      fmt::arg("l", kLeft), fmt::arg("r", kWidth - kRight), fmt::arg("b", kHeight - kBottom),
      fmt::arg("lt", kLeft - 4), fmt::arg("rt", kWidth - kRight + 4), fmt::arg("t1", kTop + 10),
      fmt::arg("max", maxLatency), fmt::arg("lat", latency), fmt::arg("loss", loss),
      fmt::arg("h2", kHeight - 6), fmt::arg("from", escapeHTML(localTime(from), kQuote)),
      fmt::arg("to", escapeHTML(localTime(to), kQuote)));
  html += fmt::format(
      R"(<p class="muted">{} records by their own time; blue: latency, red dashes: loss; )"
      R"(shaded: offline ({} outage{}).</p></section>)",
      device.history.size(), outages, outages == 1 ? "" : "s");
  return html;
}

std::string livePanels(const Device& device) {
  return historyPanel(device) + connectionPanel(device) + linkPanel(device) + worldMapPanel(device) + speedPanel(device) +
         jobsPanel(device);
}

std::string dashboardPage(const Device& device) {
  const std::string name = device.name.empty() ? "Quillon device" : device.name;
  const Json& speed = device.speedSettings;
  return fillPage(embedded::dashboard_html,
                  {{"TITLE", "Quillon development cloud: " + name},
                   {"CSS", embedded::dashboard_css, true},
                   {"NAME", name},
                   {"SUBTITLE", fmt::format("{} · {} · {} · agent {} · paired {}", device.email,
                                            device.platform, device.hostname, device.agentVersion,
                                            localTime(device.pairedAt))},
                   {"LIVE", livePanels(device), true},
                   {"SPEED_AUTO", boolAt(speed, "speed_auto").value_or(false) ? "1" : ""},
                   {"SPEED_LIVE", boolAt(speed, "speed_live").value_or(false) ? "1" : ""},
                   {"SPEED_INTERVAL", textAt(speed, "speed_interval")},
                   {"RADIO", embedded::radio_panel_html, true},
                   {"REFRESH_MS", std::to_string(kRefreshMilliseconds)}},
                  kQuote);
}

std::string messagePage(std::string_view title, std::string_view message) {
  return fillPage(embedded::message_html,
                  {{"TITLE", title}, {"CSS", embedded::dashboard_css, true}, {"MESSAGE", message}},
                  kQuote);
}

std::string indexPage(const std::vector<Device>& devices) {
  std::string rows;
  for (const Device& d : devices) {
    rows += fmt::format("<tr><td>{} ({})</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                        escapeHTML(d.name, kQuote), escapeHTML(d.id, kQuote),
                        escapeHTML(d.email, kQuote), escapeHTML(d.platform, kQuote),
                        escapeHTML(d.telemetry.empty() ? std::string(kNone)
                                                       : localTime(d.telemetry.back().receivedAt),
                                   kQuote));
  }
  return fillPage(embedded::index_html,
                  {{"TITLE", "Quillon development cloud"},
                   {"CSS", embedded::dashboard_css, true},
                   {"NONE", devices.empty() ? "1" : ""},
                   {"SOME", devices.empty() ? "" : "1"},
                   {"ROWS", rows, true}},
                  kQuote);
}

}  // namespace quillon::devcloud
