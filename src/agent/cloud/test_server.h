// For tests only: a real HTTP server on 127.0.0.1 (ephemeral port) that records every request it
// receives and answers through a handler the test supplies.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace quillon {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  // The headers the cloud client is expected to set; absent when not sent.
  std::map<std::string, std::optional<std::string>> headers;
};

class TestServer {
 public:
  // Every path goes to `handler` after the request (body included) has been recorded.
  explicit TestServer(std::function<void(const RecordedRequest&, HttpResponse&)> handler)
      : handler_(std::move(handler)) {
    Result<Listener> listener = Listener::bind("127.0.0.1", 0);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.message();
      return;
    }
    port_ = listener->port();
    Router router;
    router.fallback([this](HttpRequest& request, HttpResponse& response) {
      RecordedRequest recorded;
      recorded.method = request.method();
      recorded.target = request.target();
      Result<std::string> body = request.readBodyUpTo(kDefaultBodyLimit);
      if (body.ok()) recorded.body = *body;
      for (const char* name : {"Authorization", "Accept", "User-Agent", "Content-Type"}) {
        recorded.headers[name] =
            request.hasHeader(name) ? std::optional(request.header(name)) : std::nullopt;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
      }
      handler_(recorded, response);
    });
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(router));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~TestServer() {
    if (server_ == nullptr) return;
    server_->closeNow();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::function<void(const RecordedRequest&, HttpResponse&)> handler_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quillon
