// For tests only: a real HTTP server on 127.0.0.1 (ephemeral port) that records every request it
// receives and answers through a handler the test supplies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

// What a fake cloud answers. The test changes it between requests while a connection thread may
// still be sending the previous answer, so readers always get their own copy.
struct CannedReply {
  int status = 200;
  std::string body;
};

class GuardedReply {
 public:
  void set(CannedReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  CannedReply get() const {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  // Answers `response` as JSON with a copy that outlives the send.
  void sendTo(HttpResponse& response) const {
    const CannedReply reply = get();
    response.setHeader("Content-Type", "application/json");
    response.send(reply.status, reply.body);
  }

 private:
  mutable std::mutex mutex_;
  CannedReply reply_;  // guarded by mutex_
};

class TestServer {
 public:
  // Every path goes to `handler` after the request (body included) has been recorded.
  explicit TestServer(std::function<void(const RecordedRequest&, HttpResponse&)> handler) {
    Result<Listener> listener = Listener::bind("127.0.0.1", 0);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.message();
      return;
    }
    port_ = listener->port();
    Router router;
    router.fallback([this, handler = std::move(handler)](HttpRequest& request,
                                                         HttpResponse& response) {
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
      handler(recorded, response);
    });
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(router));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // Returns once no handler runs any more: handlers may use the test's own variables.
  ~TestServer() {
    if (server_ == nullptr) return;
    server_->closeNow();
    thread_.join();
    if (!server_->waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
      ADD_FAILURE() << "a handler still runs 30 s after the server closed";
    }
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
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace quillon
