// A small HTTP/1.1 server on Boost.Beast's parser: one accept loop, one thread per connection,
// blocking reads and writes with deadlines applied by poll(2).
//
// Semantics: exact-path routing with an optional fallback; a check hook that runs before routing;
// a header read time-out and an idle keep-alive time-out; request bodies read as a stream with a
// byte limit per route; replies written whole or streamed with a flush after every chunk.
// Unknown paths get 404 "404 page not found". A malformed request gets 400 and the connection is
// closed; a header block over 64 KiB gets 431.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quillon {

// A bound, listening TCP socket. Move-only; closes its fd on destruction.
class Listener {
 public:
  // Binds host:port with SO_REUSEADDR (never SO_REUSEPORT) and listens. Port 0 picks a free one.
  // Error: "listen tcp <host>:<port>: <cause>".
  static Result<Listener> bind(const std::string& host, int port);

  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  int fd() const { return fd_; }
  int port() const;  // the bound port
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

using Header = std::pair<std::string, std::string>;

// One request as a handler sees it. Not safe for concurrent use; lives for the handler call.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  virtual const std::string& method() const = 0;     // as sent, case kept ("GET", "options")
  virtual const std::string& target() const = 0;     // as sent
  virtual const std::string& path() const = 0;       // target up to "?", not decoded
  virtual const std::string& rawQuery() const = 0;   // after "?", not decoded
  virtual const std::string& remoteAddr() const = 0; // "127.0.0.1:40000" or "[::1]:40000"
  // First value of the header, empty when absent; the name is matched without regard to case.
  virtual std::string header(std::string_view name) const = 0;
  virtual bool hasHeader(std::string_view name) const = 0;

  // Reads up to n body bytes into buf; 0 at the end of the body. Error when the connection fails
  // or closes early ("unexpected EOF"), or when reading would pass the route's body limit
  // ("http: request body too large").
  virtual Result<size_t> readBody(char* buf, size_t n) = 0;

  // Reads the body until its end or until `limit` bytes, whichever comes first (what is past the
  // limit stays unread). Error as readBody.
  Result<std::string> readBodyUpTo(size_t limit);

  // The first value of `key` in the query, decoded; empty when absent.
  std::string query(std::string_view key) const;
};

// The reply of one request. Not safe for concurrent use, except clientGone().
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;

  // Sets a header, replacing earlier values of the same name (case-insensitive).
  virtual void setHeader(std::string_view name, std::string value) = 0;
  virtual void removeHeader(std::string_view name) = 0;
  virtual std::string header(std::string_view name) const = 0;

  // Writes the complete reply with Content-Length (no body for HEAD). Once per request.
  virtual void send(int status, std::string_view body) = 0;

  // Streaming: sends the status line and headers at once (chunked on HTTP/1.1). false when the
  // client is gone.
  virtual bool beginStream(int status) = 0;
  // Sends one piece of the body and flushes it. Begins a 200 stream first if none is begun.
  // false when the client is gone or the server closes.
  virtual bool writeChunk(std::string_view data) = 0;

  // Whether anything has been sent.
  virtual bool started() const = 0;

  // True once the peer has closed or reset the connection, or the server has closed it; checked
  // without blocking. Safe to call from another thread.
  virtual bool clientGone() const = 0;

  // The plain-text error form: status, Content-Type "text/plain; charset=utf-8",
  // X-Content-Type-Options "nosniff", body `text` and a line break.
  void sendText(int status, std::string_view text);

  // A redirect to `location` with the given status (303, 302...).
  void redirect(int status, std::string location);
};

using Handler = std::function<void(HttpRequest&, HttpResponse&)>;
// Runs before routing; returns false when it has answered the request itself.
using CheckHook = std::function<bool(HttpRequest&, HttpResponse&)>;

inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

class Router {
 public:
  // `path` is matched exactly. Reading past `bodyLimit` body bytes fails.
  void handle(std::string path, Handler handler, uint64_t bodyLimit = kDefaultBodyLimit);
  // Serves every path without a route (default: 404 "404 page not found").
  void fallback(Handler handler, uint64_t bodyLimit = kDefaultBodyLimit);
  void check(CheckHook hook);

  struct Route {
    Handler handler;
    uint64_t bodyLimit = kDefaultBodyLimit;
  };
  // The route for `path`, the fallback, or nullptr.
  const Route* find(std::string_view path) const;
  const CheckHook& checkHook() const { return check_; }

 private:
  std::vector<std::pair<std::string, Route>> routes_;
  Route fallback_;
  bool hasFallback_ = false;
  CheckHook check_;
};

struct HttpServerOptions {
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};  // to read a request header
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};   // between kept-alive requests
};

// Safe for concurrent use. Connection threads keep the state they use alive by themselves, so they
// may outlive this object.
class HttpServer {
 public:
  HttpServer(Listener listener, Router router, HttpServerOptions options = {});
  ~HttpServer();  // closeNow()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until closeNow() or shutdown(). Ok when ended by one of those; otherwise
  // the accept error ("accept: <cause>").
  Status serve();

  // Closes the listener and every open connection at once (requests in progress included) and
  // returns without waiting for handler threads.
  void closeNow();

  // Stops accepting, closes idle connections, waits for requests in progress until `deadline`,
  // then closes the rest. Returns when all connections are closed or the deadline has passed.
  void shutdown(std::chrono::steady_clock::time_point deadline);

  // Waits until every connection has ended, its handler returned. False when `deadline` passed
  // first. Meant after closeNow() or shutdown(), by owners whose handlers use their own state.
  bool waitForConnections(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillon
