#include "bridge/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/random.h"
#include "process/config.h"
#include "process/settings.h"
#include "support/fake_request.h"

namespace quillon {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

const char* const kCorsHeaders[] = {
    "access-control-allow-origin",          "vary",
    "access-control-allow-private-network", "cross-origin-resource-policy",
    "access-control-allow-methods",         "access-control-allow-headers"};

TEST(CorsTest, AllowedOriginsPassWithHeaders) {
  struct Case {
    std::optional<std::string> origin;  // absent: no Origin header
    std::string method;
  };
  const Case cases[] = {
      {std::nullopt, "GET"},
      {settings().cloudWebOrigin, "GET"},
      {"http://localhost", "POST"},
      {"http://127.0.0.1:8765", "POST"},
      {"http://127.0.0.1:8766", "GET"},
      // Only the exact spelling is a preflight.
      {"http://127.0.0.1:8766", "options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)") + " " + c.method);
    FakeRequest request(c.method, "/health");
    if (c.origin) request.withHeader("Origin", *c.origin);
    FakeResponse response;
    EXPECT_TRUE(cors(response, request));
    EXPECT_EQ(response.sends, 0);
    EXPECT_EQ(response.hasHeader("Access-Control-Allow-Origin"), c.origin.has_value());
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), c.origin.value_or(""));
    EXPECT_EQ(response.header("Vary"), "Origin");
    EXPECT_EQ(response.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(response.header("Cross-Origin-Resource-Policy"), "cross-origin");
    EXPECT_FALSE(response.hasHeader("Access-Control-Allow-Methods"));
    EXPECT_FALSE(response.hasHeader("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(response.hasHeader("Access-Control-Max-Age"));
  }
}

TEST(CorsTest, ReplacesEarlierValues) {
  FakeRequest request("GET", "/health");
  request.withHeader("Origin", "http://localhost");
  FakeResponse response;
  response.setHeader("Vary", "Accept-Encoding");
  response.setHeader("Access-Control-Allow-Origin", "*");
  EXPECT_TRUE(cors(response, request));
  EXPECT_EQ(response.header("Vary"), "Origin");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "http://localhost");
}

TEST(CorsTest, DeniedOriginsGet403WithoutCorsHeaders) {
  const std::string denied[] = {
      "http://localhost:8765",
      "null",
      "https://localhost",
      settings().cloudWebOrigin + "/",
      "http://127.0.0.1.evil.example",
      "http://127.0.0.1:",
      "http://127.0.0.1:80x",
      "HTTP://LOCALHOST",
      "http://127.0.0.2",
      "http://[::1]",
      "http://127.0.0.1",
      "http://127.0.0.1:3000",
  };
  for (const std::string& origin : denied) {
    for (const char* method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(origin + " " + method);
      FakeRequest request(method, "/health");
      request.withHeader("Origin", origin);
      FakeResponse response;
      EXPECT_FALSE(cors(response, request));
      EXPECT_EQ(response.status(), 403);
      EXPECT_EQ(response.body(), "origin denied\n");
      for (const char* name : kCorsHeaders) EXPECT_FALSE(response.hasHeader(name)) << name;
    }
  }
}

// Of the loopback origins only the agent's own two and that of a cloud address on this computer
// (the development cloud) are allowed: a page on any other loopback port is foreign.
TEST(CorsTest, OriginTable) {
  const std::string publicCloud = "https://cloud.example/quillon/api";
  const std::string devCloud = "http://127.0.0.1:9400/quillon/api";
  struct Case {
    std::string cloudURL;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {publicCloud, "http://127.0.0.1:8765", true},
      {publicCloud, "http://127.0.0.1:8766", true},
      {publicCloud, settings().cloudWebOrigin, true},
      {publicCloud, "http://localhost", true},
      {devCloud, "http://127.0.0.1:9400", true},
      {"http://localhost:9400/quillon/api", "http://localhost:9400", true},
      {"HTTP://LocalHost:9400/api", "http://localhost:9400", true},
      {"http://[::1]:9400/api", "http://[::1]:9400", true},
      {"https://127.0.0.1:9443/api", "https://127.0.0.1:9443", true},
      {"http://127.0.0.1:80/api", "http://127.0.0.1", true},
      // A cloud address elsewhere has no say.
      {publicCloud, "https://cloud.example", false},
      {"http://192.168.1.5:9400/api", "http://192.168.1.5:9400", false},
      {"not a url", "http://127.0.0.1:9400", false},
      // Other loopback ports and spellings.
      {devCloud, "http://127.0.0.1:9401", false},
      {devCloud, "http://localhost:9400", false},
      {devCloud, "https://127.0.0.1:9400", false},
      {"https://127.0.0.1:9443/api", "http://127.0.0.1:9443", false},
      {publicCloud, "http://127.0.0.1:9400", false},
      {publicCloud, "http://127.0.0.1", false},
      {publicCloud, "http://127.0.0.1:3000", false},
      {publicCloud, "http://127.0.0.1:08765", false},
      {publicCloud, "http://127.0.0.2:8765", false},
      {publicCloud, "http://[::1]:8765", false},
      {publicCloud, "http://localhost:8765", false},
      {publicCloud, "http://localhost:8766", false},
      {publicCloud, "http://localhost:3000", false},
  };
  const std::string saved = config().CloudURL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloudURL + " / " + c.origin);
    config().CloudURL = c.cloudURL;
    FakeRequest request("GET", "/api/records");
    request.withHeader("Origin", c.origin);
    FakeResponse response;
    EXPECT_EQ(cors(response, request), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(response.sends, 0);
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_EQ(response.status(), 403);
      EXPECT_EQ(response.body(), "origin denied\n");
      EXPECT_FALSE(response.hasHeader("Access-Control-Allow-Origin"));
    }
  }
  config().CloudURL = saved;
}

TEST(LoopbackHost, NamesAndAddressesOfThisComputer) {
  for (const char* host :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(loopbackHost(host)) << host;
  }
  for (const char* host : {"", "localhost.", "localhost.example", "128.0.0.1", "::2", "10.0.0.1",
                           "[::1]", "0.0.0.0"}) {
    EXPECT_FALSE(loopbackHost(host)) << host;
  }
}

TEST(CorsTest, PreflightAnswers204WithoutBody) {
  for (const char* origin : {"", "http://127.0.0.1:8766"}) {
    SCOPED_TRACE(origin);
    FakeRequest request("OPTIONS", "/radio/search");
    if (*origin != '\0') request.withHeader("Origin", origin);
    FakeResponse response;
    EXPECT_FALSE(cors(response, request));
    EXPECT_EQ(response.status(), 204);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), origin);
    EXPECT_FALSE(response.hasHeader("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(response.hasHeader("Access-Control-Max-Age"));
  }
}

TEST(LocalRequestAuthorizedTest, PeerAndToken) {
  const std::string token = randomToken(24);
  setCsrfToken(token);
  ASSERT_EQ(csrfToken(), token);
  struct Case {
    const char* remote;
    std::string token;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.5:5000", token, false},
      {"127.0.0.1:40000", "", false},
      {"127.0.0.1:40000", token.substr(0, token.size() - 1), false},
      {"127.0.0.1:40000", token + "0", false},
      {"127.0.0.1:40000", std::string(token.size(), '0'), false},
      {"127.0.0.1:40000", token, true},
      {"127.200.3.4:1", token, true},
      {"127.0.0.1", token, true},
      {"[::1]:51234", token, true},
      {"::1", token, true},
      {"[::ffff:127.0.0.1]:80", token, true},
      {"[::2]:80", token, false},
      {"10.0.0.1:80", token, false},
      {"localhost:80", token, false},
      {"not an address", token, false},
      {"", token, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " token of " + std::to_string(c.token.size()));
    FakeRequest request("POST", "/api/pair", c.remote);
    EXPECT_EQ(localRequestAuthorized(request, c.token), c.want);
  }
}

TEST(LocalRequestAuthorizedTest, UnsetTokenAuthorizesNothing) {
  setCsrfToken("");
  FakeRequest request("POST", "/api/pair", "127.0.0.1:1");
  EXPECT_FALSE(localRequestAuthorized(request, ""));
  setCsrfToken(randomToken(24));
}

}  // namespace
}  // namespace quillon
