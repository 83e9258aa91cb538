// Outside hosts that are settings rather than configuration, and the seams through which tests
// replace what the agent asks of the machine: one record, built-in values, replaceable in process
// by tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/result.h"

namespace quillon {

// Seconds since the machine started, time in suspend included (CLOCK_BOOTTIME): it never jumps.
double bootSeconds();

struct Settings {
  // Default `cloud_url`: HTTPS, path /quillon/api, no trailing slash.
  std::string defaultCloudURL = "https://quillon.tarsel.studio/quillon/api";
  // Origin of the cloud web application: scheme and host, no port, path or trailing slash.
  std::string cloudWebOrigin = "https://quillon.tarsel.studio";
  // Default `http_test_url` and `dns_test_host`.
  std::string defaultHTTPTestURL = "https://www.gstatic.com/generate_204";
  std::string defaultDNSTestHost = "cloudflare.com";
  // Base address of the speed-test service (/__down and /__up beneath it), no trailing slash.
  std::string speedTestBase = "https://speed.cloudflare.com";
  // Mirrors of the public radio station directory, tried in this order.
  std::array<std::string, 4> radioMirrors = {
      "https://de1.api.radio-browser.info", "https://nl1.api.radio-browser.info",
      "https://at1.api.radio-browser.info", "https://fi1.api.radio-browser.info"};

  // The machine's host name, for pairing's default device name and telemetry.
  std::function<std::string()> hostName = machineHostName;
  // Every address of a host, for the stream address guard (see resolveAddresses).
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolveHost =
      resolveAddresses;
  // The interface counter file of the traffic probe.
  std::string procNetDevPath = "/proc/net/dev";
  // A clock that never jumps, for how long the wall clock has stayed where it is and how old a
  // shared history reply is.
  std::function<double()> monotonicSeconds = bootSeconds;
  // The log moves to agent.log.1 before a line would take it past this many bytes.
  uint64_t logMaxBytes = 8u << 20;
};

// The process-wide settings, never destroyed. Written only while no server, worker or connection
// thread runs (tests included: they set a field and put the old value back); read freely.
Settings& settings();

}  // namespace quillon
