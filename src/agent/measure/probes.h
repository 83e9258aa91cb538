// Local probes. None of them reports an error: a probe that cannot answer yields its failure value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quillon {

// Runs an operating-system tool under a deadline; yields its interleaved standard output and
// standard error, or whatever it wrote before it failed or was killed.
std::string runCommand(std::chrono::milliseconds timeout, const std::string& program,
                       const std::vector<std::string>& args);

// One ICMP echo through `ping -c 1 -W 2 host` (4 s); milliseconds, or -1.
double pingOnce(const std::string& host);

// The Wi-Fi record: connected, interface, and when connected ssid, signal, signal_dbm, rx_rate,
// channel.
Json wifiInfo();

struct ProcIO {
  uint64_t tx = 0;  // transmitted bytes, every interface but lo
  uint64_t rx = 0;  // received bytes
  bool ok = false;
};
ProcIO readProcIO();

struct TrafficSample {
  uint64_t totalUp = 0;
  uint64_t totalDown = 0;
  double rateUp = 0;    // bytes per second since the previous sample
  double rateDown = 0;
};
// Guarded by the traffic lock.
TrafficSample trafficSample();

struct ProbeTime {
  bool ok = false;
  std::optional<double> ms;  // absent when not ok
};
ProbeTime dnsTest();   // resolves the configured dns_test_host
ProbeTime httpTest();  // GETs the configured http_test_url, 5 s

}  // namespace quillon
