#include "bridge/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/no_destructor.h"
#include "process/settings.h"

namespace quillon {
namespace {

constexpr char kLocalhostOrigin[] = "http://localhost";
constexpr char kLoopbackOrigin[] = "http://127.0.0.1";

// Written once by initAgentCore before any server starts, read freely after. Never destroyed:
// detached connection threads may still check a request while the process exits.
std::string& csrfSlot() {
  static NoDestructor<std::string> token;
  return *token;
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool originAllowed(std::string_view origin) {
  if (origin.empty() || origin == settings().cloudWebOrigin || origin == kLocalhostOrigin ||
      origin == kLoopbackOrigin) {
    return true;
  }
  const std::string_view prefix = std::string_view(kLoopbackOrigin);
  return origin.size() > prefix.size() + 1 && origin.substr(0, prefix.size()) == prefix &&
         origin[prefix.size()] == ':' && allDigits(origin.substr(prefix.size() + 1));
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

bool isLoopbackAddress(std::string_view host) {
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
  if (!isLoopbackAddress(remoteHost(request.remoteAddr()))) return false;
  if (token.empty()) return false;
  return constantTimeEquals(token, csrfToken());
}

}  // namespace quillon
