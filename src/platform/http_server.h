// A small HTTP/1.1 server on Boost.Beast's parser: one accept loop, one thread per connection,
// blocking reads and writes with deadlines applied by poll(2).
//
// Semantics: exact-path routing with an optional fallback; a check hook that runs before routing;
// a header read time-out and an idle keep-alive time-out; request bodies read as a stream with a
// byte limit per route; replies written whole or streamed with a flush after every chunk.
// Unknown paths get 404 "404 page not found". A malformed request (also one with more than one
// Host header) gets 400 and the connection is closed; a header block over 64 KiB gets 431. Stalled
// peers are cut by the time-outs below, and a connection cap keeps a flood of them from taking
// every descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/listener.h"
#include "platform/result.h"
#include "platform/router.h"

namespace quillon {

struct HttpServerOptions {
  // A new connection's first request head must be complete this long after the accept; a
  // kept-alive one's next head this long after its first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};  // between kept-alive requests
  // A request body that brings no byte for this long fails ("read body: timed out") and ends its
  // connection.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  // A reply write that moves no byte for this long fails and ends its connection.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Open connections at most; 0: no cap. At the cap a new connection closes the one that has
  // waited longest for input (for its next request head or in a stalled body); when every one is
  // busy serving, the new one is closed instead.
  size_t maxConnections = 0;
  // When set, only a peer whose socket this user id made is served: any other connection, and
  // one whose peer's owner cannot be found, is closed before anything is read from it.
  std::optional<uid_t> peerUid;
  // Told about a handler that failed with an exception (its connection is closed), and about the
  // first peer whose owner could not be found; unset: stderr.
  std::function<void(std::string_view message)> reportError;
};

// Serves the requests on the connected non-blocking socket `fd` as one of HttpServer's connection
// threads would (the peer rule of `options` included), on the calling thread, until the
// connection ends; then closes `fd`. For feeding the real request path from memory (a socket
// pair).
void serveConnection(int fd, std::string remote, Router router, HttpServerOptions options = {});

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
