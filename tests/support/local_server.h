// Real HTTP servers on loopback for tests, served on a thread of their own, and calls to them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_client.h"
#include "platform/http_server.h"

namespace quillon::testing {

// A real server for `router` on host:<free port>, serving on a thread until closeNow() or the end
// of its scope. A failed bind fails the running test and leaves port() at 0.
class LocalServer {
 public:
  explicit LocalServer(Router router, const std::string& host = "127.0.0.1");
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Closes the listener and every connection, as a stop of the agent core does, and returns once
  // no handler runs any more: handlers may use the test's own variables.
  void closeNow();
  int port() const { return port_; }
  // "http://host:port" followed by `path`.
  std::string url(std::string_view path = "/") const;

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound and released again at once; 0 when no port
// could be bound.
int freePort();

// One request bounded by kEventWait; redirects are not followed, so a 303 is seen as such. A
// transport failure fails the running test and gives an empty reply (status 0).
HttpReply fetch(const std::string& method, const std::string& url,
                std::optional<std::string> body = std::nullopt, HttpHeaders headers = {});

}  // namespace quillon::testing
