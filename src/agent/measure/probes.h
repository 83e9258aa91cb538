// Local probes. None of them reports an error: a probe that cannot answer yields its failure value.
// All are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"

namespace quillon {

// Runs an operating-system tool under a deadline; yields its interleaved standard output and
// standard error, or whatever it wrote before it failed or was killed.
std::string runCommand(std::chrono::milliseconds timeout, const std::string& program,
                       const std::vector<std::string>& args);

// One ICMP echo through `ping -c 1 -W 2 host` (4 s); milliseconds, or -1.
double pingOnce(const std::string& host);

// The time in a `ping` output: the number after the first "time=" (else "time<"), in any letter
// case; -1 when there is no marker or the number does not parse.
double parsePingTime(std::string_view output);

// The Wi-Fi record: connected, interface, and when connected ssid, signal, signal_dbm, rx_rate,
// channel.
Json wifiInfo();

// The Wi-Fi record read from `nmcli -t -f ACTIVE,SSID,SIGNAL,RATE,CHAN,DEVICE dev wifi` output;
// {connected: false, interface: "unknown"} when no line is an active, complete one.
Json parseWifi(std::string_view output);

struct ProcIO {
  uint64_t tx = 0;  // transmitted bytes, every interface but lo
  uint64_t rx = 0;  // received bytes
  bool ok = false;
};
// The counters of the interface counter file (settings().procNetDevPath); ok false when it cannot
// be read.
ProcIO readProcIO();
// The same for the counter file at `path`.
ProcIO readProcIO(const std::string& path);
// The totals of a /proc/net/dev text; always ok.
ProcIO parseProcNetDev(std::string_view text);

struct TrafficSample {
  uint64_t totalUp = 0;
  uint64_t totalDown = 0;
  double rateUp = 0;  // bytes per second since the previous sample
  double rateDown = 0;
  bool ok = false;  // the counters were read
};
// Guarded by the traffic lock. Zeros, not ok, and the baseline unchanged, when the counters cannot
// be read.
TrafficSample trafficSample();

// The previous sample that rates are measured against.
struct TrafficBaseline {
  uint64_t tx = 0;
  uint64_t rx = 0;
  std::optional<std::chrono::steady_clock::time_point> at;  // absent until the first sample
};
// The sample for counters `io` read at `now`, with rates over the interval since `baseline`
// (0 when there is none, when 10 ms or less passed, or for a direction whose total fell); makes
// `io` and `now` the new baseline. `io` must be ok.
TrafficSample nextTrafficSample(TrafficBaseline& baseline, const ProcIO& io,
                                std::chrono::steady_clock::time_point now);

struct ProbeTime {
  bool ok = false;
  std::optional<double> ms;  // absent when not ok
};
ProbeTime dnsTest();  // resolves the configured dns_test_host (every address family)

struct HttpProbe {
  bool ok = false;
  std::optional<double> ms;    // absent when not ok
  bool captivePortal = false;  // the reply came from a captive portal (see portalReply)
};
// GETs the configured http_test_url, 5 s; any status counts as an answer. Redirects within the
// URL's origin are followed; one to another origin is the answer.
HttpProbe httpTest();

// Whether the final reply to a GET of `checkUrl` is a captive portal's: 511 (Network
// Authentication Required), a redirect to another host (a redirect to the same host, such as an
// upgrade to https, is not), or, for a no-content check (a path ending in "_204", as the usual
// connectivity checks have), a 2xx page with a body.
bool portalReply(std::string_view checkUrl, const HttpReply& reply);

}  // namespace quillon
