// HTTP over plain sockets for tests, where an HTTP library would hide what is tested: a client for
// half-sent requests and abrupt closes, and a server whose replies are written byte for byte, so
// a test can also send a broken or cut-off reply.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::testing {

// A plain TCP connection to 127.0.0.1:port. A failed connect fails the running test.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Whether all of `data` was sent.
  bool send(std::string_view data);
  // Ends our side of the stream; replies can still come back.
  void shutdownWrite();
  // Everything until the peer closes.
  std::string readAll();
  void close();

 private:
  int fd_ = -1;
};

// A request as RawHttpServer read it.
struct RawRequest {
  std::string method;
  std::string target;                          // as sent, query included
  std::string path;                            // target up to "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The bytes to write back for a request; the connection is closed after them. An empty text
// closes the connection without any reply.
using RawHandler = std::function<std::string(const RawRequest&)>;

// A complete reply with Content-Length.
std::string rawReply(int status, std::string_view body,
                     std::string_view contentType = "application/json");

// Serves one connection at a time on 127.0.0.1 (ephemeral port) on its own thread; every request
// is recorded. Without a handler it answers 404.
class RawHttpServer {
 public:
  explicit RawHttpServer(RawHandler handler = nullptr);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:port", without a slash at the end.
  std::string baseURL() const;

  void setHandler(RawHandler handler);
  // Every request so far, oldest first.
  std::vector<RawRequest> requests() const;
  // Requests whose path is `path`.
  std::vector<RawRequest> requestsTo(std::string_view path) const;
  void clearRequests();

 private:
  void acceptLoop();
  void serve(int fd);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  RawHandler handler_;                // guarded by mutex_
  std::vector<RawRequest> requests_;  // guarded by mutex_
};

}  // namespace quillon::testing
