#include "core/local_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/origin.h"
#include "bridge/test_support.h"
#include "cloud/token.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/random.h"
#include "support/local_server.h"

namespace quillon {
namespace {

// The bridge's route table served by a real server on an ephemeral loopback port.
class LocalHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestDataDir();
    setCsrfToken(randomToken(24));
    config().DeviceToken.clear();
    storeToken("");
    Router router;
    registerLocalHandlers(router);
    server_ = std::make_unique<testing::LocalServer>(std::move(router));
  }

  // Sent as to the real bridge: the Host names port 8765 whatever port this server has.
  HttpReply fetch(const std::string& method, const std::string& path, HttpHeaders headers = {}) {
    if (headerValue(headers, "Host").empty()) headers.emplace_back("Host", "127.0.0.1:8765");
    return testing::fetch(method, server_->url(path), std::nullopt, std::move(headers));
  }

  std::unique_ptr<testing::LocalServer> server_;
};

TEST_F(LocalHandlersTest, RoutesAreWired) {
  struct Case {
    std::string method;
    std::string path;
    long wantStatus;
    const char* header;
    std::string wantHeader;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "Content-Type", "application/json; charset=utf-8"},
      {"GET", "/status", 200, "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/setup", 200, "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/connect?reconnect=1", 200, "Cache-Control", "no-store"},
      {"GET", "/api/pair", 405, "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/api/disconnect", 405, "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/dashboard", 303, "Location", "/connect"},
      {"GET", "/radio/search?q=%20", 200, "Content-Type", "application/json; charset=utf-8"},
      {"GET", "/radio/ticket", 405, "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/radio/stream", 403, "Content-Type", "application/json; charset=utf-8"},
      {"GET", "/api/record", 405, "Content-Type", "text/plain; charset=utf-8"},
      {"GET", "/api/records", 200, "Content-Type", "application/json; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply reply = fetch(c.method, c.path);
    EXPECT_EQ(reply.status, c.wantStatus);
    EXPECT_EQ(headerValue(reply.headers, c.header), c.wantHeader);
  }
}

TEST_F(LocalHandlersTest, PathsOutsideTheTableAre404) {
  for (const char* path : {"/health/", "/healthz", "/", "/api/pair/x", "/HEALTH"}) {
    SCOPED_TRACE(path);
    HttpReply reply = fetch("GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
  }
}

TEST_F(LocalHandlersTest, PreflightOverTheWire) {
  HttpReply reply = fetch("OPTIONS", "/health", {{"Origin", "http://127.0.0.1:8766"}});
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(headerValue(reply.headers, "Access-Control-Allow-Origin"), "http://127.0.0.1:8766");
  EXPECT_EQ(headerValue(reply.headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

TEST_F(LocalHandlersTest, ForeignHostIsRefusedBeforeRouting) {
  for (const char* path : {"/connect", "/health", "/nope"}) {
    SCOPED_TRACE(path);
    HttpReply reply = fetch("GET", path, {{"Host", "evil.example:8765"}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "host denied\n");
  }
}

}  // namespace
}  // namespace quillon
