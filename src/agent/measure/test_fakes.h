// For tests only: fake `ping` and `nmcli` tools first on PATH, and a raw HTTP/1.1 server on
// 127.0.0.1 (ephemeral port) whose replies are written byte for byte, so a test can also send a
// broken or cut-off reply.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "measure/probes.h"

namespace quillon::measure_testing {

inline std::string fixturePath(const std::string& name) {
  return std::string(QUILLON_SOURCE_DIR) + "/tests/fixtures/measure/" + name;
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string readFixture(const std::string& name) {
  EXPECT_TRUE(std::filesystem::is_regular_file(fixturePath(name))) << "missing fixture " << name;
  return readFile(fixturePath(name));
}

inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

// Whether `text` has exactly the shape `shape`, in which "9" stands for any ASCII digit and every
// other character for itself.
inline bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// A local time in RFC 3339 with whole seconds: "2024-05-01T14:03:09+02:00" or "...Z".
inline bool isRFC3339Seconds(std::string_view text) {
  return hasShape(text, "9999-99-99T99:99:99Z") || hasShape(text, "9999-99-99T99:99:99+99:99") ||
         hasShape(text, "9999-99-99T99:99:99-99:99");
}

// A temporary directory holding the fake tools; PATH points at it alone, so no real `ping` ever
// runs in a test and nothing leaves the machine. The counter file is the basic fixture.
class FakeTools {
 public:
  // The one instance; made (and PATH set) by the first call, before any test starts a thread.
  static FakeTools& get() {
    static FakeTools tools;
    return tools;
  }
  ~FakeTools() {
    std::error_code ignored;  // a leftover temporary directory is not worth failing a test for
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& dir() const { return dir_; }

  // `ping ... host` prints `output` and succeeds; without it, ping prints a lost echo and fails.
  void setPing(const std::string& host, std::string_view output) const {
    writeFile(dir_ + "/ping-" + host, output);
  }
  // A reply line with the time `ms` as ping prints it.
  void setPingMs(const std::string& host, std::string_view ms) const {
    setPing(host,
            "64 bytes from " + host + ": icmp_seq=1 ttl=57 time=" + std::string(ms) + " ms\n");
  }
  void clearPings() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("ping-")) {
        std::filesystem::remove(entry.path());
      }
    }
  }

  // What nmcli prints; `present` false removes the tool from PATH.
  void setNmcli(std::string_view output, bool present = true) const {
    writeFile(dir_ + "/nmcli.out", output);
    const std::string tool = dir_ + "/nmcli";
    if (present) {
      writeScript(tool, "echo \"$*\" >> '" + dir_ + "/nmcli.args'\ncat '" + dir_ + "/nmcli.out'\n");
    } else {
      std::filesystem::remove(tool);
    }
  }

  // Every argument line the tool `name` was started with, oldest first; cleared by the call.
  std::vector<std::string> takeArgs(const std::string& name) const {
    const std::string path = dir_ + "/" + name + ".args";
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    std::filesystem::remove(path);
    return lines;
  }

 private:
  FakeTools() {
    char pattern[] = "/tmp/quillon-measure-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = made;
    writeScript(dir_ + "/ping",
                "echo \"$*\" >> '" + dir_ +
                    "/ping.args'\n"
                    "for host; do :; done\n"
                    "if [ -f '" +
                    dir_ + "'/ping-\"$host\" ]; then cat '" + dir_ +
                    "'/ping-\"$host\"; exit 0; fi\n"
                    "echo \"PING $host ($host) 56(84) bytes of data.\"\n"
                    "echo \"1 packets transmitted, 0 received, 100% packet loss, time 0ms\"\n"
                    "exit 1\n");
    setNmcli("", false);
    ::setenv("PATH", dir_.c_str(), 1);
    setProcNetDevPath(fixturePath("net_dev_basic.txt"));
  }

  static void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  std::string dir_;
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct FakeRequest {
  std::string method;
  std::string target;                          // as sent, query included
  std::string path;                            // target up to "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The bytes to write back for a request; the connection is closed after them. An empty text
// closes the connection without any reply.
using FakeHandler = std::function<std::string(const FakeRequest&)>;

// A complete reply with Content-Length.
inline std::string rawReply(int status, std::string_view body,
                            std::string_view contentType = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Serves one connection at a time on its own thread; every request is recorded.
class FakeHttp {
 public:
  explicit FakeHttp(FakeHandler handler = nullptr) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "fake server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setHandler(FakeHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests whose path is `path`.
  std::vector<FakeRequest> requestsTo(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  static bool readMore(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  static void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void acceptLoop() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      serve(client);
      ::close(client);
    }
  }

  void serve(int fd) {
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return;
    }
    FakeRequest request;
    std::istringstream head(buffer.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    request.path = request.target.substr(0, request.target.find('?'));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t start = colon + 1;
      while (start < line.size() && line[start] == ' ') ++start;
      request.headers[name] = line.substr(start);
    }
    if (request.headers["expect"] == "100-continue") writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const size_t length = std::strtoull(request.headers["content-length"].c_str(), nullptr, 10);
    request.body = buffer.substr(end + 4);
    while (request.body.size() < length) {
      if (!readMore(fd, request.body)) break;
    }
    FakeHandler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    const std::string reply = handler ? handler(request) : rawReply(404, "");
    writeAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  FakeHandler handler_;                // guarded by mutex_
  std::vector<FakeRequest> requests_;  // guarded by mutex_
};

}  // namespace quillon::measure_testing
