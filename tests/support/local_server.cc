#include "support/local_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "support/wait.h"

namespace quillon::testing {
namespace {

// How long closeNow() waits for the last handler before it reports a hung one.
constexpr std::chrono::seconds kHandlerDrain{30};

}  // namespace

LocalServer::LocalServer(Router router, const std::string& host) : host_(host) {
  Result<Listener> listener = Listener::bind(host, 0);
  if (!listener.ok()) {
    ADD_FAILURE() << listener.message();
    return;
  }
  port_ = listener->port();
  server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(router));
  thread_ = std::thread([this] { (void)server_->serve(); });
}

LocalServer::~LocalServer() { closeNow(); }

void LocalServer::closeNow() {
  if (server_ == nullptr) return;
  server_->closeNow();
  if (thread_.joinable()) thread_.join();
  if (!server_->waitForConnections(std::chrono::steady_clock::now() + kHandlerDrain)) {
    ADD_FAILURE() << "a handler still runs 30 s after the server closed";
  }
}

std::string LocalServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

int freePort() {
  Result<Listener> listener = Listener::bind("127.0.0.1", 0);
  return listener.ok() ? listener->port() : 0;
}

HttpReply fetch(const std::string& method, const std::string& url, std::optional<std::string> body,
                HttpHeaders headers) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.body = std::move(body);
  call.headers = std::move(headers);
  call.timeout = kEventWait;
  call.followRedirects = false;
  Result<HttpReply> reply = httpCall(call);
  EXPECT_TRUE(reply.ok()) << reply.message();
  return reply.ok() ? *reply : HttpReply{};
}

}  // namespace quillon::testing
