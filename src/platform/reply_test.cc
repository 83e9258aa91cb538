#include "platform/reply.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"

namespace quillon {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

TEST(WriteJSONTest, WritesCompactSortedJSONWithHeadersAndALineBreak) {
  FakeResponse response;
  response.setHeader("Cache-Control", "max-age=60");
  writeJSON(
      response, 201,
      Json{{"zeta", 1}, {"alpha", "<b> & \u2028"}, {"nested", {{"b", true}, {"a", nullptr}}}});
  EXPECT_EQ(response.status(), 201);
  EXPECT_EQ(response.sends, 1);
  EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.body(),
            "{\"alpha\":\"\\u003cb\\u003e \\u0026 \\u2028\",\"nested\":{\"a\":null,\"b\":true},"
            "\"zeta\":1}\n");
}

TEST(WriteJSONTest, KeepsTheFieldOrderOfARecord) {
  FakeResponse response;
  OrderedJson record = OrderedJson::object();
  record["second"] = 2;
  record["first"] = 1;
  writeJSON(response, 200, record);
  EXPECT_EQ(response.body(), "{\"second\":2,\"first\":1}\n");
}

TEST(WriteCloudJSONTest, WritesTheCompactTextAloneAsTheCloudDoes) {
  FakeResponse response;
  response.setHeader("Cache-Control", "max-age=60");
  writeCloudJSON(response, 401, Json{{"ok", false}, {"error", "<x>"}});
  EXPECT_EQ(response.status(), 401);
  EXPECT_EQ(response.sends, 1);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.body(), "{\"error\":\"\\u003cx\\u003e\",\"ok\":false}");
}

TEST(SendPageTest, NoOtherPageMayFrameIt) {
  struct Case {
    std::string policy, sent;
    int status;  // 0: the form without a status
  };
  for (const Case& c : std::vector<Case>{
           {"", "frame-ancestors 'none'", 0},
           {"default-src 'none'", "default-src 'none'; frame-ancestors 'none'", 0},
           {"", "frame-ancestors 'none'", 403},
           {"default-src 'none'", "default-src 'none'; frame-ancestors 'none'", 401},
       }) {
    SCOPED_TRACE(c.status);
    FakeResponse response;
    if (c.status == 0) {
      sendPage(response, "<p>page</p>\n", c.policy);
    } else {
      sendPage(response, c.status, "<p>page</p>\n", c.policy);
    }
    EXPECT_EQ(response.status(), c.status == 0 ? 200 : c.status);
    EXPECT_EQ(response.sends, 1);
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(response.header("Content-Security-Policy"), c.sent);
    EXPECT_EQ(response.body(), "<p>page</p>\n");
  }
}

}  // namespace
}  // namespace quillon
