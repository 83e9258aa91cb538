// For tests only: real servers on local addresses, a raw client for what HTTP libraries hide, and
// a one-shot signal with a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http_server.h"
#include "process/paths.h"

namespace quillon {

// Inside tests/sandbox this documentation address sits on lo and stands in for a public host.
inline constexpr char kPublicHost[] = "203.0.113.10";
// Generous bound for events that take milliseconds, so a broken build fails instead of hanging.
inline constexpr std::chrono::seconds kEventWait{10};

inline bool inSandbox() { return std::getenv("QUILLON_SANDBOX") != nullptr; }

#define SKIP_OUTSIDE_SANDBOX() \
  if (!inSandbox()) GTEST_SKIP() << "needs the private test network: run under tests/sandbox"

inline constexpr char kTestPublicLabel[] = "Music/Quillon";

// Points HOME and the data directory at a fresh temporary directory and sets the agent's paths
// there, once per test program; returns the recordings directory.
inline const std::string& useTestRecordingsDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/quillon-radio-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    static const std::string root = pattern;
    std::atexit([] {
      std::error_code ignored;  // a leftover temporary directory is harmless
      std::filesystem::remove_all(root, ignored);
    });
    setenv("HOME", root.c_str(), 1);
    setenv("QUILLON_APP_DATA", root.c_str(), 1);
    setenv("QUILLON_PUBLIC_RECORDINGS_LABEL", kTestPublicLabel, 1);
    unsetenv("QUILLON_ANDROID_APP");
    unsetenv("QUILLON_EXTERNAL_DATA");
    if (!initPaths().ok()) std::abort();
    return recordingsDir();
  }();
  return dir;
}

// A real server for `router` on host:<free port>, serving on a thread until closeNow() or the end
// of its scope.
class LocalServer {
 public:
  explicit LocalServer(Router router, const std::string& host = "127.0.0.1") : host_(host) {
    Result<Listener> listener = Listener::bind(host, 0);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.message();
      return;
    }
    port_ = listener->port();
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(router));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~LocalServer() { closeNow(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Closes the listener and every connection, as a stop of the agent core does, and returns once
  // no handler runs any more: handlers may use the test's own variables.
  void closeNow() {
    if (server_ == nullptr) return;
    server_->closeNow();
    if (thread_.joinable()) thread_.join();
    if (!server_->waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
      ADD_FAILURE() << "a handler still runs 30 s after the server closed";
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closedPort() {
  Result<Listener> listener = Listener::bind("127.0.0.1", 0);
  return listener.ok() ? listener->port() : 1;
}

// One-shot event with a bounded wait.
class Signal {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kEventWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Polls `condition` until it holds or the bound passes; whether it held.
inline bool eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + kEventWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A plain TCP connection to 127.0.0.1:port, for half-sent requests and abrupt closes.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect to port " << port << " failed";
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends our side of the stream; replies can still come back.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the peer closes.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace quillon
