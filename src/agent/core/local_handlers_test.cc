#include "core/local_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/origin.h"
#include "cloud/token.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/random.h"
#include "process/test_data_dir.h"
#include "support/local_server.h"

namespace quillon {
namespace {

// The bridge's route table served by a real server on an ephemeral loopback port.
class LocalHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::programDataDir();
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

// Every route of the table, the refusals of wrong methods, paths outside the table, a preflight
// and a foreign Host, over the wire.
TEST_F(LocalHandlersTest, EachRequestGetsItsRoutesReply) {
  struct Case {
    std::string method;
    std::string path;
    HttpHeaders headers;  // sent besides the bridge's Host
    long wantStatus;
    std::optional<std::string> wantBody;  // nullopt: not checked
    HttpHeaders wantHeaders;
  };
  const HttpHeaders plainText = {{"Content-Type", "text/plain; charset=utf-8"}};
  const HttpHeaders json = {{"Content-Type", "application/json; charset=utf-8"}};
  const HttpHeaders html = {{"Content-Type", "text/html; charset=utf-8"}};
  const std::string notFound = "404 page not found\n";
  const HttpHeaders foreignHost = {{"Host", "evil.example:8765"}};
  const Case cases[] = {
      {"GET", "/health", {}, 200, std::nullopt, json},
      {"GET", "/status", {}, 200, std::nullopt, html},
      {"GET", "/setup", {}, 200, std::nullopt, html},
      {"GET", "/connect?reconnect=1", {}, 200, std::nullopt, {{"Cache-Control", "no-store"}}},
      {"GET", "/dashboard", {}, 303, std::nullopt, {{"Location", "/connect"}}},
      {"GET", "/radio/search?q=%20", {}, 200, std::nullopt, json},
      {"GET", "/radio/stream", {}, 403, std::nullopt, json},
      {"GET", "/api/records", {}, 200, std::nullopt, json},
      // Wrong methods: the route table refuses them.
      {"HEAD", "/status", {}, 405, "", {{"Content-Length", "7"}}},
      {"POST", "/status", {}, 405, "method\n", plainText},
      {"get", "/status", {}, 405, "method\n", plainText},
      {"OPTIONS", "/status", {}, 405, "method\n", plainText},
      {"GET", "/api/pair", {}, 405, "method\n", plainText},
      {"post", "/api/pair", {}, 405, "method\n", plainText},
      {"GET", "/api/disconnect", {}, 405, "method\n", plainText},
      {"GET", "/radio/ticket", {}, 405, "method\n", plainText},
      {"GET", "/api/record", {}, 405, "method\n", plainText},
      // Outside the table.
      {"GET", "/health/", {}, 404, notFound, plainText},
      {"GET", "/healthz", {}, 404, notFound, plainText},
      {"GET", "/", {}, 404, notFound, plainText},
      {"GET", "/api/pair/x", {}, 404, notFound, plainText},
      {"GET", "/HEALTH", {}, 404, notFound, plainText},
      // A preflight.
      {"OPTIONS",
       "/health",
       {{"Origin", "http://127.0.0.1:8766"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", "http://127.0.0.1:8766"},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}}},
      // A foreign Host is refused before routing.
      {"GET", "/connect", foreignHost, 403, "host denied\n", plainText},
      {"GET", "/health", foreignHost, 403, "host denied\n", plainText},
      {"GET", "/nope", foreignHost, 403, "host denied\n", plainText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply reply = fetch(c.method, c.path, c.headers);
    EXPECT_EQ(reply.status, c.wantStatus);
    if (c.wantBody) {
      EXPECT_EQ(reply.body, *c.wantBody);
    }
    for (const auto& [name, value] : c.wantHeaders) {
      EXPECT_EQ(headerValue(reply.headers, name), value) << name;
    }
  }
}

}  // namespace
}  // namespace quillon
