// A bound, listening loopback-or-any TCP socket, handed to an HttpServer.
#pragma once

#include <string>
#include <utility>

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

 private:
  int fd_ = -1;
};

}  // namespace quillon
