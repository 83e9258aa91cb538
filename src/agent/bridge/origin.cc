#include "bridge/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/no_destructor.h"
#include "platform/text.h"
#include "platform/url.h"
#include "process/config.h"
#include "process/server_options.h"
#include "process/settings.h"

namespace quillon {
namespace {

constexpr char kLocalhostOrigin[] = "http://localhost";

// Written once by initAgentCore before any server starts, read freely after. Never destroyed:
// detached connection threads may still check a request while the process exits.
std::string& csrfSlot() {
  static NoDestructor<std::string> token;
  return *token;
}

std::string ownOrigin(int port) {
  return "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port);
}

// The origin of the configured cloud address when that is on this computer: the development
// cloud's pages use the bridge. Empty otherwise.
std::string loopbackCloudOrigin() {
  Result<Url> cloud = Url::parse(config().CloudURL);
  if (!cloud.ok() || !loopbackHost(cloud->host())) return {};
  return cloud->origin();
}

// Pages on other loopback ports (a development server, another user's server) are foreign too.
bool originAllowed(std::string_view origin) {
  if (origin.empty() || origin == settings().cloudWebOrigin || origin == kLocalhostOrigin ||
      origin == ownOrigin(kBridgePort) || origin == ownOrigin(kControlPort)) {
    return true;
  }
  const std::string cloud = loopbackCloudOrigin();
  return !cloud.empty() && origin == cloud;
}

// The host of "host:port" or "[v6]:port"; the whole text when it is not of that form.
std::string_view remoteHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() &&
        address[close + 1] == ':' && address.find(':', close + 2) == std::string_view::npos) {
      return address.substr(1, close - 1);
    }
    return address;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return address;
  const std::string_view host = address.substr(0, colon);
  // More than one colon without brackets is a bare IPv6 address, not host and port.
  if (host.find(':') != std::string_view::npos) return address;
  return host;
}

// Equal texts, compared without an early exit so the time taken tells nothing about a guess.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

bool loopbackAddress(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address is the same peer.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool loopbackHost(std::string_view host) {
  return equalsIgnoreCase(host, "localhost") || loopbackAddress(host);
}

void setCsrfToken(std::string token) { csrfSlot() = std::move(token); }

const std::string& csrfToken() { return csrfSlot(); }

bool cors(HttpResponse& response, HttpRequest& request) {
  const std::string origin = request.header("Origin");
  if (!originAllowed(origin)) {
    response.sendText(403, "origin denied");
    return false;
  }
  if (!origin.empty()) response.setHeader("Access-Control-Allow-Origin", origin);
  response.setHeader("Vary", "Origin");
  response.setHeader("Access-Control-Allow-Private-Network", "true");
  response.setHeader("Cross-Origin-Resource-Policy", "cross-origin");
  if (request.method() == "OPTIONS") {
    response.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "Content-Type");
    response.send(204, "");
    return false;
  }
  return true;
}

bool localRequestAuthorized(const HttpRequest& request, std::string_view token) {
  if (!loopbackAddress(remoteHost(request.remoteAddr()))) return false;
  if (token.empty()) return false;
  return constantTimeEquals(token, csrfToken());
}

}  // namespace quillon
