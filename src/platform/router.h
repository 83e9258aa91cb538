// What a handler sees of one request and its reply, and the exact-path route table that picks
// the handler for a request and refuses the methods a route does not serve.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace quillon {

using Header = std::pair<std::string, std::string>;

// One request as a handler sees it. Not safe for concurrent use; lives for the handler call.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  virtual const std::string& method() const = 0;      // as sent, case kept ("GET", "options")
  virtual const std::string& target() const = 0;      // as sent
  virtual const std::string& path() const = 0;        // target up to "?", not decoded
  virtual const std::string& rawQuery() const = 0;    // after "?", not decoded
  virtual const std::string& remoteAddr() const = 0;  // "127.0.0.1:40000" or "[::1]:40000"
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
  // Ends a begun stream short: the connection closes without the end of the body (on HTTP/1.1 no
  // last chunk), so the client sees a broken download rather than a short one that looks whole.
  // Nothing more is written.
  virtual void abortStream() = 0;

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

// Answers a request whose method its route does not serve; `allowed` names the methods it does.
using MethodRefusal =
    std::function<void(HttpRequest&, HttpResponse&, const std::vector<std::string>& allowed)>;

// The methods a route serves, compared exactly ("post" is not "POST"), and what any other method
// gets: `refuse` when set, else the router's refusal (Router::methodNotAllowed).
struct Methods {
  Methods(std::initializer_list<std::string> names, MethodRefusal refusal = {})
      : allowed(names), refuse(std::move(refusal)) {}

  std::vector<std::string> allowed;
  MethodRefusal refuse;
};

inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

class Router {
 public:
  // `path` is matched exactly; the route serves every method. Reading past `bodyLimit` body bytes
  // fails.
  void handle(std::string path, Handler handler, uint64_t bodyLimit = kDefaultBodyLimit);
  // The same for a route that serves only `methods`.
  void handle(std::string path, Methods methods, Handler handler,
              uint64_t bodyLimit = kDefaultBodyLimit);
  // Serves every path without a route (default: 404 "404 page not found").
  void fallback(Handler handler, uint64_t bodyLimit = kDefaultBodyLimit);
  void check(CheckHook hook);
  // The refusal of a method a route does not serve (default: 405 "method" as plain text).
  void methodNotAllowed(MethodRefusal refusal);

  struct Route {
    Handler handler;
    uint64_t bodyLimit = kDefaultBodyLimit;
    std::vector<std::string> methods;  // empty: every method
    MethodRefusal refuse;              // empty: the router's
  };
  // The route for `path`, the fallback, or nullptr.
  const Route* find(std::string_view path) const;
  const CheckHook& checkHook() const { return check_; }
  // Runs the route's handler, or its refusal when the route does not serve the request's method.
  void serve(const Route& route, HttpRequest& request, HttpResponse& response) const;

 private:
  void add(std::string path, Route route);

  std::vector<std::pair<std::string, Route>> routes_;
  Route fallback_;
  bool hasFallback_ = false;
  CheckHook check_;
  MethodRefusal methodNotAllowed_;
};

}  // namespace quillon
