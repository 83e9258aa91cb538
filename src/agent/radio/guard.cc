#include "radio/guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace quillon {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view text) {
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Status::error("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> addresses;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  return addresses;
}

std::mutex resolverMutex;
HostResolver& resolverSlot() {
  static HostResolver resolver;
  return resolver;
}

Result<std::vector<std::string>> resolveHost(const std::string& host) {
  HostResolver resolver;
  {
    std::lock_guard lock(resolverMutex);
    resolver = resolverSlot();
  }
  return resolver ? resolver(host) : systemResolve(host);
}

bool publicV4(const uint8_t* a) {
  if (a[0] == 127) return false;                                       // loopback
  if (a[0] == 10) return false;                                        // private
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;                // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return false;                        // private
  if (a[0] == 169 && a[1] == 254) return false;                        // link-local
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;  // unspecified
  if ((a[0] & 0xf0) == 224) return false;                              // multicast 224/4
  return true;
}

bool publicV6(const uint8_t* a) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a)) return publicV4(a + 12);
  bool zeroHead = std::all_of(a, a + 15, [](uint8_t b) { return b == 0; });
  if (zeroHead && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if ((a[0] & 0xfe) == 0xfc) return false;                   // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;   // link-local fe80::/10
  if (a[0] == 0xff) return false;                            // multicast
  return true;
}

}  // namespace

bool publicIP(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return publicV4(reinterpret_cast<const uint8_t*>(&v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return publicV6(v6.s6_addr);
  return false;
}

bool publicSocketAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return publicV4(reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    return publicV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  }
  return false;
}

bool safeRadioURL(const Url& url) {
  std::string scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return false;
  std::string host = url.host();
  if (host.empty()) return false;
  Result<std::vector<std::string>> addresses = resolveHost(host);
  if (!addresses.ok() || addresses->empty()) return false;
  return std::all_of(addresses->begin(), addresses->end(),
                     [](const std::string& a) { return publicIP(a); });
}

bool safeRadioURL(std::string_view url) {
  Result<Url> parsed = Url::parse(trimSpace(url));
  return parsed.ok() && safeRadioURL(*parsed);
}

void setHostResolver(HostResolver resolver) {
  std::lock_guard lock(resolverMutex);
  resolverSlot() = std::move(resolver);
}

}  // namespace quillon
