#include "radio/guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "process/settings.h"
#include "radio/special_registry.h"
#include "support/sandbox.h"

namespace quillon {
namespace {

struct IPCase {
  const char* ip;
  bool isPublic;
};

TEST(PublicIP, JudgesEveryRefusedClassAndItsEdges) {
  const IPCase cases[] = {
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.167.255.255", true},
      {"192.169.0.1", true},
      {"169.254.1.1", false},
      {"169.253.255.255", true},
      {"0.0.0.0", false},
      {"0.0.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"223.255.255.255", true},
      {"240.0.0.1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", true},
      {"203.0.113.10", true},
      {"::1", false},
      {"::", false},
      {"::2", true},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe00::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"ff00::", false},
      {"2001:db8::10", true},
      {"2606:4700::1111", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:169.254.9.9", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::127.0.0.1", false},
      {"64:ff9b::a01:203", false},
      {"64:ff9b::c0a8:101", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b::203.0.113.10", true},
      {"64:ff9b:1::7f00:1", false},
      {"64:ff9b:1:abcd::10.0.0.1", false},
      {"64:ff9b:1:ffff:ffff:ffff:c0a8:1", false},
      {"64:ff9b:1::808:808", true},
      {"64:ff9b:2::7f00:1", true},
      {"64:ff9a::7f00:1", true},
      {"", false},
      {"radio.test", false},
      {"[::1]", false},
      {"1.2.3", false},
  };
  for (const IPCase& c : cases) EXPECT_EQ(publicIP(c.ip), c.isPublic) << c.ip;
}

// The addresses named when these blocks were found to pass, and their reachable neighbours.
TEST(PublicIP, SpecialPurposeBlocks) {
  const IPCase cases[] = {
      {"100.100.100.100", false},   {"100.63.255.255", true},
      {"100.128.0.0", true},        {"198.18.0.1", false},
      {"198.19.255.255", false},    {"198.20.0.0", true},
      {"198.17.255.255", true},     {"240.0.0.0", false},
      {"255.255.255.254", false},   {"255.255.255.255", false},
      {"0.255.255.255", false},     {"1.0.0.0", true},
      {"192.0.0.8", false},         {"192.0.0.9", true},
      {"192.0.0.10", true},         {"192.0.0.11", false},
      {"192.0.0.170", false},       {"192.0.1.0", true},
      {"fec0::1", false},           {"feff::1", false},
      {"ff00::1", false},           {"2001::1", false},
      {"2001:2::1", false},         {"2001:1::1", true},
      {"2001:1::4", false},         {"2001:3::1", true},
      {"2001:200::", true},         {"100::1", false},
      {"5f00::1", false},           {"2002::1", true},
      {"::ffff:100.64.0.1", false}, {"64:ff9b::198.18.0.1", false},
      {"64:ff9b::c000:9", true},
  };
  for (const IPCase& c : cases) EXPECT_EQ(publicIP(c.ip), c.isPublic) << c.ip;
}

// Each block of the registries, at its first, a middle and its last address, in every form the
// guard meets an address in: text, IPv4-mapped and NAT64 text, socket address.
TEST(PublicIP, AgreesWithTheRegistriesAtEveryBlocksEdges) {
  using testing::Address16;
  for (const testing::RegistryEntry& entry : testing::specialRegistry()) {
    for (const Address16& address : testing::firstMiddleLast(entry)) {
      const std::string text = testing::addressText(address);
      const bool want = testing::registryPublic(address);
      SCOPED_TRACE(std::string(entry.name) + " " + entry.prefix + "/" +
                   std::to_string(entry.length) + ": " + text);
      EXPECT_EQ(publicIP(text), want);
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      std::memcpy(v6.sin6_addr.s6_addr, address.data(), 16);
      EXPECT_EQ(publicSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), want);
      if (text.find(':') == std::string::npos) {
        EXPECT_EQ(publicIP("::ffff:" + text), want);
        EXPECT_EQ(publicIP("64:ff9b::" + text), want);
        EXPECT_EQ(publicIP("64:ff9b:1::" + text), want);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr.s_addr, address.data() + 12, 4);
        EXPECT_EQ(publicSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), want);
      }
    }
  }
}

// The guard's own table, read back the same way: no block of it says otherwise than the
// registries.
TEST(PublicIP, TheGuardsTableMatchesTheRegistries) {
  for (const AddressBlock& block : addressBlocks()) {
    const testing::RegistryEntry entry{block.prefix, block.length, block.name, testing::Reach::kNo};
    for (const testing::Address16& address : testing::firstMiddleLast(entry)) {
      const std::string text = testing::addressText(address);
      SCOPED_TRACE(std::string(block.name) + ": " + text);
      EXPECT_EQ(publicIP(text), testing::registryPublic(address));
      EXPECT_EQ(publicIP(text), block.reachable);
    }
  }
}

TEST(PublicIP, SocketAddressesOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.10", &v4.sin_addr);
  EXPECT_TRUE(publicSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(publicSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
  EXPECT_FALSE(publicSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  inet_pton(AF_INET6, "2001:db8::10", &v6.sin6_addr);
  EXPECT_TRUE(publicSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  EXPECT_FALSE(publicSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in)));

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(publicSocketAddress(&other, sizeof other));
}

struct URLCase {
  const char* url;
  bool safe;
};

void expectGuard(const std::vector<URLCase>& cases) {
  for (const URLCase& c : cases) EXPECT_EQ(safeRadioURL(c.url), c.safe) << c.url;
}

TEST(SafeRadioURL, LiteralAddressesAndForms) {
  expectGuard({
      {"http://203.0.113.10:8000/live", true},
      {"https://203.0.113.10/", true},
      {"HTTP://203.0.113.10/", true},
      {" \thttp://203.0.113.10/stream \n", true},
      {"http://[2001:db8::10]:8000/", true},
      {"http://127.0.0.1/", false},
      {"http://10.1.2.3/", false},
      {"http://192.168.1.1/", false},
      {"http://169.254.1.1/", false},
      {"http://[::1]/", false},
      {"http://[fe80::1]/", false},
      {"ftp://203.0.113.10/", false},
      {"ws://203.0.113.10/", false},
      {"203.0.113.10/stream", false},
      {"http:///stream", false},
      {"http://", false},
      {"", false},
      {"   ", false},
  });
}

// Spellings that one URL parser reads as loopback and another as something else; the request
// goes to what our parser read, so it must be judged as that.
TEST(SafeRadioURL, ParserTricksReachNoPrivateHost) {
  expectGuard({
      {"http://0x7f000001/", false},
      {"http://2130706433/", false},
      {"http://017700000001/", false},
      {"http://127.1/", false},
      {"http://0/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::ffff:7f00:1]/", false},
      {"http://localhost./", false},
      {"http://user@203.0.113.10@127.0.0.1/", false},
      {"http://203.0.113.10@127.0.0.1/", false},
      {"http://127.0.0.1#@203.0.113.10/", false},
  });
}

TEST(SafeRadioURL, NamesFromTheHostsFile) {
  SKIP_OUTSIDE_SANDBOX();
  expectGuard({
      {"http://radio.test/stream", true},
      {"https://radio2.test:8443/", true},
      {"http://radio6.test/", true},
      {"http://localhost/", false},
      {"http://localhost:8765/", false},
      {"http://mixed.test/", false},
      {"http://private.test/", false},
      {"http://nowhere.invalid/", false},
  });
}

TEST(SafeRadioURL, EveryResolvedAddressMustBePublic) {
  const auto systemResolver = settings().resolveHost;
  settings().resolveHost = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "public.example") return std::vector<std::string>{"198.51.100.20", "2001:db8::1"};
    if (host == "mixed.example") return std::vector<std::string>{"198.51.100.20", "10.1.2.3"};
    if (host == "mapped.example") return std::vector<std::string>{"::ffff:192.168.0.1"};
    if (host == "empty.example") return std::vector<std::string>{};
    return Status::error("lookup " + host + ": no such host");
  };
  expectGuard({
      {"http://public.example/", true},
      {"http://mixed.example/", false},
      {"http://mapped.example/", false},
      {"http://empty.example/", false},
      {"http://missing.example/", false},
  });
  settings().resolveHost = systemResolver;
}

}  // namespace
}  // namespace quillon
