// URL parsing and the stream guard on any address a browser or playlist hands us. A parsed URL
// written out parses again to the same parts (redirects and playlist entries travel as text), and
// the guard accepts only http(s) URLs whose every address is public: in no block of the guard's
// address table that is not reachable, also when the host is a numeric form that the system
// resolver reads as an address. The address judgement is checked against that table, matched
// here on its own, for texts, IPv4-mapped and NAT64 forms and socket addresses alike.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "platform/text.h"
#include "platform/url.h"
#include "radio/guard.h"
#include "process/settings.h"

namespace {

using quillon::Result;

struct Range {
  std::array<uint8_t, 16> prefix;
  int bits;
};

bool inRange(const std::array<uint8_t, 16>& address, const Range& range) {
  for (int bit = 0; bit < range.bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((address[bit / 8] & mask) != (range.prefix[bit / 8] & mask)) return false;
  }
  return true;
}

std::array<uint8_t, 16> mapped(const uint8_t* v4) {
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

// NAT64 prefixes: an address in them is as public as the IPv4 address in its last four bytes.
const std::vector<Range> kNat64 = {
    {{0, 0x64, 0xff, 0x9b}, 96},        // 64:ff9b::/96
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48},  // 64:ff9b:1::/48
};

// The guard's table of address blocks in IPv6 form (IPv4 blocks as IPv4-mapped), parsed here on
// its own so that the guard's matching is checked, not repeated.
struct Block {
  Range range;
  bool reachable;
};

std::vector<Block> tableBlocks() {
  std::vector<Block> out;
  for (const quillon::AddressBlock& row : quillon::addressBlocks()) {
    Block block{};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, row.prefix, &v4) == 1) {
      block.range = {mapped(reinterpret_cast<const uint8_t*>(&v4.s_addr)), 96 + row.length};
    } else {
      FUZZ_CHECK(inet_pton(AF_INET6, row.prefix, &v6) == 1);
      std::memcpy(block.range.prefix.data(), v6.s6_addr, 16);
      block.range.bits = row.length;
    }
    block.reachable = row.reachable;
    out.push_back(block);
  }
  return out;
}

// The longest block holding the address decides; none: public.
bool publicByTable(const std::array<uint8_t, 16>& address) {
  static const std::vector<Block> blocks = tableBlocks();
  for (const Range& range : kNat64) {
    if (inRange(address, range)) return publicByTable(mapped(address.data() + 12));
  }
  const Block* best = nullptr;
  for (const Block& block : blocks) {
    if (inRange(address, block.range) && (best == nullptr || block.range.bits > best->range.bits)) {
      best = &block;
    }
  }
  return best == nullptr || best->reachable;
}

// An address text as the system resolver reads it: IPv6, or IPv4 in any numeric form inet_aton
// takes ("127.1", "0x7f000001", "017700000001").
bool numericAddress(const std::string& host, std::array<uint8_t, 16>& out) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(out.data(), v6.s6_addr, 16);
    return true;
  }
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 1) {
    out = mapped(reinterpret_cast<const uint8_t*>(&v4.s_addr));
    return true;
  }
  return false;
}

std::string addressText(const std::array<uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

// What the names of this run resolve to, taken from the input.
std::vector<std::array<uint8_t, 16>> nameAddresses;

void checkJudgement(const std::array<uint8_t, 16>& address) {
  const bool expected = publicByTable(address);
  const std::string text = addressText(address);
  FUZZ_CHECK(quillon::publicIP(text) == expected);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  std::memcpy(six.sin6_addr.s6_addr, address.data(), 16);
  FUZZ_CHECK(quillon::publicSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof six) ==
             expected);
  if (inRange(address, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96})) {
    char v4[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.data() + 12, v4, sizeof v4);
    FUZZ_CHECK(quillon::publicIP(v4) == expected);
    sockaddr_in four{};
    four.sin_family = AF_INET;
    std::memcpy(&four.sin_addr.s_addr, address.data() + 12, 4);
    FUZZ_CHECK(quillon::publicSocketAddress(reinterpret_cast<sockaddr*>(&four), sizeof four) ==
               expected);
    // Cut short, the socket address is no address.
    FUZZ_CHECK(!quillon::publicSocketAddress(reinterpret_cast<sockaddr*>(&four), sizeof four - 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quillon::settings().resolveHost = [](const std::string& host) -> Result<std::vector<std::string>> {
    std::array<uint8_t, 16> address{};
    if (numericAddress(host, address)) return std::vector<std::string>{addressText(address)};
    if (nameAddresses.empty()) return quillon::Status::error("lookup " + host + ": no such host");
    std::vector<std::string> texts;
    for (const auto& a : nameAddresses) texts.push_back(addressText(a));
    return texts;
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  // The URL, then after a NUL the addresses its host name resolves to, each a tag byte (odd for
  // IPv6) and four or sixteen address bytes.
  const std::vector<std::string_view> input = fuzz::parts(fuzz::asText(data, size), 2);
  const std::string_view text = input[0];
  nameAddresses.clear();
  std::string_view rest = input[1];
  while (!rest.empty() && nameAddresses.size() < 4) {
    const bool six = (rest[0] & 1) != 0;
    rest.remove_prefix(1);
    const size_t length = six ? 16 : 4;
    if (rest.size() < length) break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
    std::array<uint8_t, 16> address{};
    if (six) {
      std::memcpy(address.data(), bytes, 16);
    } else {
      address = mapped(bytes);
    }
    nameAddresses.push_back(address);
    rest.remove_prefix(length);
  }
  for (const auto& address : nameAddresses) checkJudgement(address);

  const bool safe = safeRadioURL(text);
  Result<Url> url = Url::parse(trimSpace(text));
  if (!url.ok()) {
    FUZZ_CHECK(!safe);
    return 0;
  }
  FUZZ_CHECK(safeRadioURL(*url) == safe);

  const std::string scheme = url->scheme();
  const std::string host = url->host();
  const std::string written = url->text();
  Result<Url> again = Url::parse(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->scheme() == scheme);
  FUZZ_CHECK(again->host() == host);
  FUZZ_CHECK(again->path() == url->path());
  FUZZ_CHECK(again->query() == url->query());
  FUZZ_CHECK(again->text() == written);

  if (safe) {
    FUZZ_CHECK(scheme == "http" || scheme == "https");
    FUZZ_CHECK(!host.empty());
    std::array<uint8_t, 16> address{};
    if (numericAddress(host, address)) {
      FUZZ_CHECK(publicByTable(address));
    } else {
      FUZZ_CHECK(!nameAddresses.empty());
      for (const auto& a : nameAddresses) FUZZ_CHECK(publicByTable(a));
    }
  }

  // Relative entries of a playlist resolve against the playlist's address.
  const Result<std::string> resolved = resolveReference(written, "stream.mp3");
  if (resolved.ok()) FUZZ_CHECK(Url::parse(*resolved).ok());
  const Result<std::string> entry = resolveReference("http://radio.example/dir/list.m3u", text);
  if (entry.ok()) FUZZ_CHECK(Url::parse(*entry).ok());
  return 0;
}
