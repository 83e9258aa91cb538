// The loopback servers' request checks on any header values and peer addresses: the Host rule
// serves only an absent Host or exactly a loopback name with or without the bridge's port; the
// origin policy lets through only the allowed origins (the cloud web app, http://localhost, the
// agent's own two origins) and echoes only those; the CSRF check holds
// only for the exact token from a loopback peer.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "bridge/host_check.h"
#include "bridge/origin.h"
#include "check.h"
#include "loopback.h"
#include "support/fake_request.h"

namespace {

constexpr int kPort = 8765;
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A loopback address text: 127.0.0.0/8, ::1, or ::ffff:127.x.y.z.
bool loopbackText(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return reinterpret_cast<const uint8_t*>(&v4.s_addr)[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kLoopback, 16) == 0 ||
         (std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127);
}

// The peer is a loopback address, alone or as "host:port" / "[v6]:port".
bool loopbackPeer(const std::string& remote) {
  if (loopbackText(remote)) return true;
  const size_t colon = remote.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return loopbackText(host);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quillon::setCsrfToken(kToken);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  using testing::FakeRequest;
  using testing::FakeResponse;
  if (size == 0) return 0;
  // A flag byte (which headers are present, which method), then Host, Origin, the peer address
  // and a token, separated by NULs.
  const uint8_t flags = data[0];
  const std::vector<std::string_view> in = fuzz::parts(fuzz::asText(data + 1, size - 1), 4);
  const std::string host(in[0]), origin(in[1]), remote(in[2]);
  const std::string token = (flags & 8) ? std::string(kToken) : std::string(in[3]);
  const std::string method = (flags & 4) ? "OPTIONS" : (flags & 16) ? "options" : "POST";

  FakeRequest request(method, "/api/record", remote);
  if (flags & 1) request.withHeader("Host", host);
  if (flags & 2) request.withHeader("Origin", origin);

  FakeResponse hostReply;
  const bool served = hostCheck(kPort)(request, hostReply);
  FUZZ_CHECK(served == (!(flags & 1) || fuzz::allowedHost(host, kPort)));
  if (!served) {
    FUZZ_CHECK(hostReply.status() == 403 && hostReply.body() == "host denied\n");
  } else {
    FUZZ_CHECK(hostReply.sends == 0);
  }

  FakeResponse corsReply;
  const bool goOn = cors(corsReply, request);
  const std::string sentOrigin = (flags & 2) ? origin : "";
  const std::string echoed = corsReply.header("Access-Control-Allow-Origin");
  if (!fuzz::allowedOrigin(sentOrigin)) {
    FUZZ_CHECK(!goOn && corsReply.status() == 403 && corsReply.body() == "origin denied\n");
    FUZZ_CHECK(echoed.empty() && corsReply.header("Vary").empty());
  } else {
    FUZZ_CHECK(echoed == sentOrigin);
    FUZZ_CHECK(corsReply.header("Vary") == "Origin");
    FUZZ_CHECK(corsReply.header("Access-Control-Allow-Credentials").empty());
    if (method == "OPTIONS") {
      FUZZ_CHECK(!goOn && corsReply.status() == 204 && corsReply.body().empty());
    } else {
      FUZZ_CHECK(goOn && corsReply.sends == 0);
    }
  }

  const bool authorized = localRequestAuthorized(request, token);
  FUZZ_CHECK(authorized == (token == kToken && loopbackPeer(remote)));
  return 0;
}
