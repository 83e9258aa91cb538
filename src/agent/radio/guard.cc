#include "radio/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/text.h"
#include "process/settings.h"

namespace quillon {

namespace {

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
  // A NAT64 gateway hands these on to the IPv4 address in the last four bytes: the well-known
  // prefix 64:ff9b::/96 and the local-use prefix 64:ff9b:1::/48.
  static constexpr std::array<uint8_t, 12> kNat64Prefix = {0, 0x64, 0xff, 0x9b, 0, 0,
                                                           0, 0,    0,    0,    0, 0};
  if (std::equal(kNat64Prefix.begin(), kNat64Prefix.end(), a)) return publicV4(a + 12);
  static constexpr std::array<uint8_t, 6> kLocalNat64Prefix = {0, 0x64, 0xff, 0x9b, 0, 1};
  if (std::equal(kLocalNat64Prefix.begin(), kLocalNat64Prefix.end(), a)) return publicV4(a + 12);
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
  Result<std::vector<std::string>> addresses = settings().resolveHost(host);
  if (!addresses.ok() || addresses->empty()) return false;
  return std::all_of(addresses->begin(), addresses->end(),
                     [](const std::string& a) { return publicIP(a); });
}

bool safeRadioURL(std::string_view url) {
  Result<Url> parsed = Url::parse(trimSpace(url));
  return parsed.ok() && safeRadioURL(*parsed);
}

}  // namespace quillon
