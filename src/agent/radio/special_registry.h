// For tests only: the special-purpose address registries as published (IPv4 and IPv6, with their
// "globally reachable" column), plus the blocks the guard refuses beyond them, and the verdict the
// stream guard owes each address in them. Written from the registries, not from the guard's table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillon::testing {

enum class Reach {
  kNo,             // not globally reachable: refused
  kYes,            // globally reachable
  kNotApplicable,  // the registry says N/A: judged as the block around it
  kDocumentation,  // not globally reachable, but never routed: the test network's stand-ins
  kEmbedsIPv4,     // IPv4-mapped and NAT64 blocks: judged as the IPv4 address in the last 4 bytes
};

struct RegistryEntry {
  const char* prefix;
  int length;
  const char* name;
  Reach reach;
};

inline const std::vector<RegistryEntry>& specialRegistry() {
  static const std::vector<RegistryEntry> entries = {
      // IPv4 special-purpose address registry.
      {"0.0.0.0", 8, "\"This network\"", Reach::kNo},
      {"0.0.0.0", 32, "\"This host on this network\"", Reach::kNo},
      {"10.0.0.0", 8, "Private-Use", Reach::kNo},
      {"100.64.0.0", 10, "Shared Address Space", Reach::kNo},
      {"127.0.0.0", 8, "Loopback", Reach::kNo},
      {"169.254.0.0", 16, "Link Local", Reach::kNo},
      {"172.16.0.0", 12, "Private-Use", Reach::kNo},
      {"192.0.0.0", 24, "IETF Protocol Assignments", Reach::kNo},
      {"192.0.0.0", 29, "IPv4 Service Continuity Prefix", Reach::kNo},
      {"192.0.0.8", 32, "IPv4 dummy address", Reach::kNo},
      {"192.0.0.9", 32, "Port Control Protocol Anycast", Reach::kYes},
      {"192.0.0.10", 32, "Traversal Using Relays around NAT Anycast", Reach::kYes},
      {"192.0.0.170", 32, "NAT64/DNS64 Discovery", Reach::kNo},
      {"192.0.0.171", 32, "NAT64/DNS64 Discovery", Reach::kNo},
      {"192.0.2.0", 24, "Documentation (TEST-NET-1)", Reach::kDocumentation},
      {"192.31.196.0", 24, "AS112-v4", Reach::kYes},
      {"192.52.193.0", 24, "AMT", Reach::kYes},
      {"192.88.99.0", 24, "Deprecated (6to4 Relay Anycast)", Reach::kNotApplicable},
      {"192.168.0.0", 16, "Private-Use", Reach::kNo},
      {"192.175.48.0", 24, "Direct Delegation AS112 Service", Reach::kYes},
      {"198.18.0.0", 15, "Benchmarking", Reach::kNo},
      {"198.51.100.0", 24, "Documentation (TEST-NET-2)", Reach::kDocumentation},
      {"203.0.113.0", 24, "Documentation (TEST-NET-3)", Reach::kDocumentation},
      {"240.0.0.0", 4, "Reserved", Reach::kNo},
      {"255.255.255.255", 32, "Limited Broadcast", Reach::kNo},
      // IPv6 special-purpose address registry.
      {"::1", 128, "Loopback Address", Reach::kNo},
      {"::", 128, "Unspecified Address", Reach::kNo},
      {"::ffff:0:0", 96, "IPv4-mapped Address", Reach::kEmbedsIPv4},
      {"64:ff9b::", 96, "IPv4-IPv6 Translat.", Reach::kEmbedsIPv4},
      {"64:ff9b:1::", 48, "IPv4-IPv6 Translat. (local use)", Reach::kEmbedsIPv4},
      {"100::", 64, "Discard-Only Address Block", Reach::kNo},
      {"100:0:0:1::", 64, "Dummy IPv6 Prefix", Reach::kNo},
      {"2001::", 23, "IETF Protocol Assignments", Reach::kNo},
      {"2001::", 32, "TEREDO", Reach::kNotApplicable},
      {"2001:1::1", 128, "Port Control Protocol Anycast", Reach::kYes},
      {"2001:1::2", 128, "Traversal Using Relays around NAT Anycast", Reach::kYes},
      {"2001:1::3", 128, "DNS-SD Service Registration Protocol Anycast", Reach::kYes},
      {"2001:2::", 48, "Benchmarking", Reach::kNo},
      {"2001:3::", 32, "AMT", Reach::kYes},
      {"2001:4:112::", 48, "AS112-v6", Reach::kYes},
      {"2001:10::", 28, "Deprecated (previously ORCHID)", Reach::kNo},
      {"2001:20::", 28, "ORCHIDv2", Reach::kYes},
      {"2001:30::", 28, "Drone Remote ID Protocol Entity Tags (DETs) Prefix", Reach::kYes},
      {"2001:db8::", 32, "Documentation", Reach::kDocumentation},
      {"2002::", 16, "6to4", Reach::kNotApplicable},
      {"2620:4f:8000::", 48, "Direct Delegation AS112 Service", Reach::kYes},
      {"3fff::", 20, "Documentation", Reach::kDocumentation},
      {"5f00::", 16, "Segment Routing (SRv6) SIDs", Reach::kNo},
      {"fc00::", 7, "Unique-Local", Reach::kNo},
      {"fe80::", 10, "Link-Local Unicast", Reach::kNo},
      // Beyond the registries: multicast (a registry of its own) and deprecated site-local.
      {"224.0.0.0", 4, "IPv4 multicast", Reach::kNo},
      {"ff00::", 8, "IPv6 multicast", Reach::kNo},
      {"fec0::", 10, "Site-local (deprecated)", Reach::kNo},
  };
  return entries;
}

using Address16 = std::array<uint8_t, 16>;

// An entry's block in IPv6 form (IPv4 as IPv4-mapped, its length counted from bit 0).
struct Block16 {
  Address16 prefix{};
  int length = 0;
};

inline Block16 block16(const RegistryEntry& entry) {
  Block16 out;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, entry.prefix, &v4) == 1) {
    out.prefix[10] = out.prefix[11] = 0xff;
    std::memcpy(out.prefix.data() + 12, &v4.s_addr, 4);
    out.length = 96 + entry.length;
  } else if (inet_pton(AF_INET6, entry.prefix, &v6) == 1) {
    std::memcpy(out.prefix.data(), v6.s6_addr, 16);
    out.length = entry.length;
  }
  return out;
}

inline bool inBlock(const Address16& address, const Block16& block) {
  for (int bit = 0; bit < block.length; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((address[bit / 8] & mask) != (block.prefix[bit / 8] & mask)) return false;
  }
  return true;
}

// The first, a middle and the last address of an entry's block.
inline std::array<Address16, 3> firstMiddleLast(const RegistryEntry& entry) {
  const Block16 block = block16(entry);
  Address16 first = block.prefix;
  for (int bit = block.length; bit < 128; ++bit) first[bit / 8] &= ~(0x80 >> (bit % 8));
  Address16 middle = first;
  if (block.length < 128) middle[block.length / 8] |= 0x80 >> (block.length % 8);
  Address16 last = first;
  for (int bit = block.length; bit < 128; ++bit) last[bit / 8] |= 0x80 >> (bit % 8);
  return {first, middle, last};
}

// Whether the stream guard lets `address` through: the longest entry that holds it decides (N/A
// entries defer to the one around them); no entry, or a reachable or documentation one: public.
inline bool registryPublic(const Address16& address, bool embedded = false) {
  const RegistryEntry* best = nullptr;
  int bestLength = -1;
  for (const RegistryEntry& entry : specialRegistry()) {
    if (entry.reach == Reach::kNotApplicable) continue;
    // The IPv4 address held by a mapped or NAT64 one is judged by the IPv4 blocks alone.
    if (embedded && entry.reach == Reach::kEmbedsIPv4) continue;
    const Block16 block = block16(entry);
    if (inBlock(address, block) && block.length > bestLength) {
      best = &entry;
      bestLength = block.length;
    }
  }
  if (best == nullptr) return true;
  if (best->reach == Reach::kEmbedsIPv4) {
    Address16 v4{};
    v4[10] = v4[11] = 0xff;
    std::memcpy(v4.data() + 12, address.data() + 12, 4);
    return registryPublic(v4, true);
  }
  return best->reach == Reach::kYes || best->reach == Reach::kDocumentation;
}

// The address as a URL host would hold it: a dotted quad for IPv4-mapped, else IPv6 text.
inline std::string addressText(const Address16& address) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(address.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

}  // namespace quillon::testing
