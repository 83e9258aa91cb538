#include "bridge/host_check.h"

#include <array>
#include <string>
#include <string_view>

namespace quillon {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};

bool allowedHost(std::string_view host, const std::string& portSuffix) {
  for (std::string_view name : kLoopbackHosts) {
    if (host == name) return true;
    if (host.size() == name.size() + portSuffix.size() && host.starts_with(name) &&
        host.ends_with(portSuffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

CheckHook hostCheck(int port) {
  return [portSuffix = ":" + std::to_string(port)](HttpRequest& request, HttpResponse& response) {
    // A request without Host (HTTP/1.0 scripts) names no other site, so it is served.
    if (!request.hasHeader("Host")) return true;
    if (allowedHost(request.header("Host"), portSuffix)) return true;
    response.sendText(403, "host denied");
    return false;
  };
}

}  // namespace quillon
