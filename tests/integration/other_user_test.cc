// Another account on the same machine: whatever it sends to either port is closed unread, while
// the user's own programs are served as before.
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "platform/json.h"
#include "platform/socket_owner.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken40(40, 'q');

struct Attempt {
  int port;
  std::string request;
};

// Closed before a byte was read: the close comes as an end of stream or, when the request was
// already there, as a reset.
bool closedUnread(const Result<std::string>& reply) {
  if (!reply.ok()) return reply.message() == "read: Connection reset by peer";
  return reply->empty();
}

Json controlStatus() {
  const auto reply = httpGet(std::string(kControlUrl) + "/api/status");
  EXPECT_TRUE(reply.ok()) << reply.message();
  const auto parsed = parseJSON(reply.ok() ? reply->body : "");
  return parsed.ok() ? *parsed : Json();
}

TEST(OtherUser, ConnectionsToEitherPortAreClosedUnreadTheUsersOwnServed) {
  SKIP_WITHOUT_SECOND_USER();
  const AgentEnv env = AgentEnv::create();
  AgentProcess agent;
  ASSERT_TRUE(agent.start(env).ok());
  const Status ready = agent.waitReady();
  ASSERT_TRUE(ready.ok()) << ready.message();

  const std::string tokenBody = R"({"token":")" + kToken40 + R"("})";
  const Attempt attempts[] = {
      {8766, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8766\r\n\r\n"},
      {8766, "POST /api/token HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nContent-Length: " +
                 std::to_string(tokenBody.size()) + "\r\n\r\n" + tokenBody},
      {8766, "POST /api/exit HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nContent-Length: 0\r\n\r\n"},
      {8765, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"},
      {8765, "GET /connect HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n"},
  };
  for (const Attempt& a : attempts) {
    const std::string what = std::to_string(a.port) + " " + a.request.substr(0, 20);
    auto theirs = connectedAs(kOtherUid, *socketAddress("127.0.0.1", a.port));
    ASSERT_TRUE(theirs.ok()) << what << ": " << theirs.message();
    const auto reply = rawExchangeOn(theirs->get(), a.request);
    EXPECT_TRUE(closedUnread(reply)) << what << ": " << (reply.ok() ? *reply : reply.message());
  }

  // None of it reached a handler: the token is not replaced, the process did not end, and the
  // user's own requests on both ports are served.
  EXPECT_EQ(agent.waitExit(300ms), std::nullopt);
  const Json status = controlStatus();
  EXPECT_EQ(status["token_configured"], false);
  EXPECT_EQ(status["running"], true);
  const auto health = httpGet(std::string(kBridgeUrl) + "/health");
  ASSERT_TRUE(health.ok()) << health.message();
  EXPECT_EQ(health->status, 200);
  const auto exchanged =
      rawExchange(8766,
                  "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8766\r\nConnection: "
                  "close\r\n\r\n");
  ASSERT_TRUE(exchanged.ok()) << exchanged.message();
  EXPECT_TRUE(exchanged->starts_with("HTTP/1.1 200 OK\r\n")) << *exchanged;
}

}  // namespace
}  // namespace quillon::testing
