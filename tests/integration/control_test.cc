// The Control Center of the real process: every route's method rule and texts, the token route,
// the status object, the 404s, and the Host and cross-origin rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/json.h"
#include "process/identity.h"
#include "support/files.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

// 40 characters, 20 letters and 20 digits: long enough to pass the length check that turns "abc"
// away with kShort.
const std::string kToken40 = std::string(20, 'a') + std::string(20, '7');
const std::string kShort =
    "The device token looks too short. Paste the full token from your Quillon account.\n";

// One request with its exact expected answer. The steps run against one process, so what a step
// expects can depend on those before it.
struct Step {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::optional<std::string> body;
  int status;
  std::string reply;
  std::optional<bool> tokenConfiguredAfter;  // checked through /api/status when set
};

class ControlCenter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.start(env_).ok());
    const Status ready = agent_.waitReady();
    ASSERT_TRUE(ready.ok()) << ready.message();
  }

  // A helper that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and a
  // null Json returned, which fails the caller's comparison too.
  Json status() {
    const auto reply = httpGet(std::string(kControlUrl) + "/api/status");
    EXPECT_TRUE(reply.ok());
    const auto parsed = parseJSON(reply.ok() ? reply->body : "");
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : Json();
  }

  // Reads the agent's config file rather than asking the server. The marker for a file that does
  // not parse equals neither kToken40 nor "", so it fails either comparison.
  std::string storedToken() {
    const auto config = parseJSON(readFile(env_.dataDir() + "/agent_config.json"));
    return config.ok() ? (*config)["device_token"].get<std::string>() : "<unreadable>";
  }

  // Declared before agent_, so it is destroyed after it and the environment outlives the process
  // object started in it.
  AgentEnv env_ = AgentEnv::create();
  AgentProcess agent_;
};

TEST_F(ControlCenter, RoutesInOrder) {
  // Well-formed JSON of 10 + 17000 + 2 = 17012 bytes. Its step expects 400, with the token stored
  // by the step before left in place.
  const std::string unterminated = R"({"token":")" + std::string(17000, 'x') + R"("})";
  // The order matters from the first token step on. "abc" is refused and nothing is stored; then
  // kToken40 is sent with two spaces before and three after, and is stored trimmed. The refused
  // requests that follow must leave it there. The cross-origin "{}" posts show this best, because
  // the last step sends the same body without those headers and it clears the token.
  const std::vector<Step> steps = {
      {"GET", "/api/start", {}, std::nullopt, 405, "method\n", std::nullopt},
      {"GET", "/api/stop", {}, std::nullopt, 405, "method\n", std::nullopt},
      {"GET", "/api/token", {}, std::nullopt, 405, "method\n", std::nullopt},
      {"GET", "/api/open-recordings", {}, std::nullopt, 405, "method\n", std::nullopt},
      {"GET", "/api/exit", {}, std::nullopt, 405, "method\n", std::nullopt},
      {"PUT", "/api/exit", {}, "", 405, "method\n", std::nullopt},
      {"GET", "/api/status/", {}, std::nullopt, 404, "404 page not found\n", std::nullopt},
      {"GET", "/favicon.ico", {}, std::nullopt, 404, "404 page not found\n", std::nullopt},
      {"POST", "/api/token", {}, R"({"token":"abc"})", 400, kShort, false},
      {"POST",
       "/api/token",
       {},
       R"({"token":"  )" + kToken40 + R"(   "})",
       200,
       "{\"ok\":true}\n",
       true},
      {"POST", "/api/token", {}, unterminated, 400, "bad request\n", true},
      {"POST",
       "/api/token",
       {{"Origin", "https://evil.example"}},
       "{}",
       403,
       "origin denied\n",
       true},
      {"POST",
       "/api/token",
       {{"Sec-Fetch-Site", "cross-site"}},
       "{}",
       403,
       "origin denied\n",
       true},
      {"POST", "/api/exit", {{"Origin", "https://evil.example"}}, "", 403, "origin denied\n", true},
      {"POST", "/api/exit", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "origin denied\n", true},
      {"POST", "/api/token", {}, "{}", 200, "{\"ok\":true}\n", false},
  };
  for (const Step& s : steps) {
    // Names the step in failure messages; the body is cut to 40 characters so that the 17012-byte
    // one does not flood them.
    const std::string what = s.method + " " + s.path + " " + s.body.value_or("").substr(0, 40);
    const auto reply = httpRequest(s.method, std::string(kControlUrl) + s.path, s.body, s.headers);
    ASSERT_TRUE(reply.ok()) << what << ": " << reply.message();
    EXPECT_EQ(reply->status, s.status) << what;
    EXPECT_EQ(reply->body, s.reply) << what;
    if (s.status == 404) {
      EXPECT_EQ(headerValue(reply->headers, "Cache-Control"), "no-store") << what;
    }
    if (s.status >= 400) {
      EXPECT_EQ(headerValue(reply->headers, "Content-Type"), "text/plain; charset=utf-8") << what;
    }
    // Checks both the status the server reports and the token on disk, so a change made in only
    // one of the two places fails.
    if (s.tokenConfiguredAfter) {
      EXPECT_EQ(status()["token_configured"], *s.tokenConfiguredAfter) << what;
      EXPECT_EQ(storedToken(), *s.tokenConfiguredAfter ? kToken40 : "") << what;
    }
  }
  // None of the refused requests ended the process or stopped the core.
  EXPECT_EQ(agent_.waitExit(0ms), std::nullopt);
  EXPECT_EQ(status()["running"], true);
}

TEST_F(ControlCenter, StatusObjectAndPage) {
  const Json s = status();
  // Compares the whole object, so an added or missing field fails as well as a changed value.
  EXPECT_EQ(s, Json::parse(R"({"account_email":"","arch":")" + std::string(kBuildArch) +
                           R"(","cloud_ok":false,)"
                           R"("device_name":"","last_error":"","last_upload":"",)"
                           R"("platform":"linux","recordings_dir":")" +
                           env_.recordingsDir() +
                           R"(","running":true,"token_configured":false,)"
                           R"("version":"30.0.0","volume":"V30E"})"));
  const auto page = httpGet(std::string(kControlUrl) + "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(headerValue(page->headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(page->headers, "Cache-Control"), "no-store");
}

TEST_F(ControlCenter, ForeignHostNamesAreRefused) {
  // The connection still goes to kControlUrl; only the Host header changes. The list has other
  // names and addresses with the right port, a short form of the loopback address, names that
  // merely begin with an accepted host, and localhost with the wrong port.
  for (const char* host : {"evil.example:8766", "0.0.0.0:8766", "127.0.0.2:8766", "127.1:8766",
                           "localhost.evil.example", "127.0.0.1.nip.io:8766", "localhost:9999"}) {
    for (const char* path : {"/", "/api/status", "/api/exit"}) {
      const auto reply =
          httpRequest(std::string(path) == "/api/exit" ? "POST" : "GET",
                      std::string(kControlUrl) + path, std::nullopt, {{"Host", host}});
      ASSERT_TRUE(reply.ok());
      EXPECT_EQ(reply->status, 403) << host << path;
      EXPECT_EQ(reply->body, "host denied\n") << host << path;
    }
  }
  // The loop also posted /api/exit under each of these hosts, so a process still running shows
  // that the refusal came before the exit.
  EXPECT_EQ(agent_.waitExit(0ms), std::nullopt);
}

}  // namespace
}  // namespace quillon::testing
