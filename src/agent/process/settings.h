// Outside hosts that are settings rather than configuration: one record, built-in values, and
// replaceable in process by tests.
#pragma once

#include <array>
#include <string>

namespace quillon {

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
};

// The process-wide settings. Written only before the servers and workers start (tests included).
Settings& settings();

}  // namespace quillon
