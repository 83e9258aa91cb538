#include "radio/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/text.h"
#include "process/settings.h"

namespace quillon {

namespace {

using Address = std::array<uint8_t, 16>;

constexpr AddressBlock kAddressBlocks[] = {
    {"0.0.0.0", 8, "this network", false},
    {"10.0.0.0", 8, "private-use", false},
    {"100.64.0.0", 10, "shared address space", false},
    {"127.0.0.0", 8, "loopback", false},
    {"169.254.0.0", 16, "link-local", false},
    {"172.16.0.0", 12, "private-use", false},
    {"192.0.0.0", 24, "IETF protocol assignments", false},
    {"192.0.0.9", 32, "port control protocol anycast", true},
    {"192.0.0.10", 32, "TURN anycast", true},
    // The documentation blocks are never routed, so they reach nobody; the test network gives
    // them to its stand-in public hosts.
    {"192.0.2.0", 24, "documentation (TEST-NET-1)", true},
    {"192.168.0.0", 16, "private-use", false},
    {"198.18.0.0", 15, "benchmarking", false},
    {"198.51.100.0", 24, "documentation (TEST-NET-2)", true},
    {"203.0.113.0", 24, "documentation (TEST-NET-3)", true},
    {"224.0.0.0", 4, "multicast", false},
    {"240.0.0.0", 4, "reserved", false},
    {"255.255.255.255", 32, "limited broadcast", false},
    {"::", 128, "unspecified", false},
    {"::1", 128, "loopback", false},
    {"100::", 64, "discard-only", false},
    {"100:0:0:1::", 64, "dummy prefix", false},
    {"2001::", 23, "IETF protocol assignments", false},
    {"2001:1::1", 128, "port control protocol anycast", true},
    {"2001:1::2", 128, "TURN anycast", true},
    {"2001:1::3", 128, "DNS-SD service registration protocol anycast", true},
    {"2001:3::", 32, "AMT", true},
    {"2001:4:112::", 48, "AS112-v6", true},
    {"2001:20::", 28, "ORCHIDv2", true},
    {"2001:30::", 28, "drone remote ID entity tags", true},
    {"2001:db8::", 32, "documentation", true},
    {"3fff::", 20, "documentation", true},
    {"5f00::", 16, "segment routing SIDs", false},
    {"fc00::", 7, "unique-local", false},
    {"fe80::", 10, "link-local unicast", false},
    {"fec0::", 10, "site-local (deprecated)", false},
    {"ff00::", 8, "multicast", false},
};

// A block in IPv6 form: IPv4 blocks as IPv4-mapped addresses, their length counted from bit 0.
struct Block {
  Address prefix{};
  int length = 0;
  bool reachable = false;
};

Address mapped(const uint8_t* v4) {
  Address out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

// Parsed once; trivially destructible, so detached threads may judge addresses during exit.
const std::array<Block, std::size(kAddressBlocks)>& blocks() {
  static const auto parsed = [] {
    std::array<Block, std::size(kAddressBlocks)> out{};
    for (size_t i = 0; i < out.size(); ++i) {
      const AddressBlock& row = kAddressBlocks[i];
      in_addr v4{};
      in6_addr v6{};
      if (inet_pton(AF_INET, row.prefix, &v4) == 1) {
        out[i].prefix = mapped(reinterpret_cast<const uint8_t*>(&v4.s_addr));
        out[i].length = 96 + row.length;
      } else if (inet_pton(AF_INET6, row.prefix, &v6) == 1) {
        std::memcpy(out[i].prefix.data(), v6.s6_addr, 16);
        out[i].length = row.length;
      } else {
        std::abort();  // a typing error in the table above
      }
      out[i].reachable = row.reachable;
    }
    return out;
  }();
  return parsed;
}

bool holds(const Block& block, const Address& address) {
  const int whole = block.length / 8;
  if (!std::equal(address.begin(), address.begin() + whole, block.prefix.begin())) return false;
  const int rest = block.length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (block.prefix[whole] & mask);
}

bool publicInTable(const Address& address) {
  const Block* best = nullptr;
  for (const Block& block : blocks()) {
    if (holds(block, address) && (best == nullptr || block.length > best->length)) best = &block;
  }
  return best == nullptr || best->reachable;
}

bool publicV4(const uint8_t* a) { return publicInTable(mapped(a)); }

bool publicV6(const uint8_t* a) {
  // A NAT64 gateway hands these on to the IPv4 address in the last four bytes: the well-known
  // prefix 64:ff9b::/96 and the local-use prefix 64:ff9b:1::/48.
  static constexpr std::array<uint8_t, 12> kNat64Prefix = {0, 0x64, 0xff, 0x9b, 0, 0,
                                                           0, 0,    0,    0,    0, 0};
  if (std::equal(kNat64Prefix.begin(), kNat64Prefix.end(), a)) return publicV4(a + 12);
  static constexpr std::array<uint8_t, 6> kLocalNat64Prefix = {0, 0x64, 0xff, 0x9b, 0, 1};
  if (std::equal(kLocalNat64Prefix.begin(), kLocalNat64Prefix.end(), a)) return publicV4(a + 12);
  // An IPv4-mapped address is already in the form the table holds IPv4 blocks in.
  Address address{};
  std::memcpy(address.data(), a, 16);
  return publicInTable(address);
}

}  // namespace

std::span<const AddressBlock> addressBlocks() { return kAddressBlocks; }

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
