// For tests only: a request and a reply held in memory, so a handler can be called without a
// socket and with any peer address; and a private data directory for the configuration.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_server.h"
#include "process/config.h"
#include "process/paths.h"

namespace quillon {

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class FakeRequest : public HttpRequest {
 public:
  explicit FakeRequest(std::string method = "GET", std::string target = "/",
                       std::string remoteAddr = "127.0.0.1:40000")
      : method_(std::move(method)), target_(std::move(target)), remote_(std::move(remoteAddr)) {
    const size_t mark = target_.find('?');
    path_ = target_.substr(0, mark);
    query_ = mark == std::string::npos ? "" : target_.substr(mark + 1);
  }

  FakeRequest& withHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  FakeRequest& withBody(std::string body) {
    body_ = std::move(body);
    return *this;
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const std::string& rawQuery() const override { return query_; }
  const std::string& remoteAddr() const override { return remote_; }
  std::string header(std::string_view name) const override {
    for (const auto& [key, value] : headers_) {
      if (lowerAscii(key) == lowerAscii(name)) return value;
    }
    return "";
  }
  bool hasHeader(std::string_view name) const override {
    return std::any_of(headers_.begin(), headers_.end(),
                       [&](const Header& h) { return lowerAscii(h.first) == lowerAscii(name); });
  }
  Result<size_t> readBody(char* buf, size_t n) override {
    const size_t count = std::min(n, body_.size() - offset_);
    std::memcpy(buf, body_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string method_, target_, path_, query_, remote_;
  std::vector<Header> headers_;
  std::string body_;
  size_t offset_ = 0;
};

class FakeResponse : public HttpResponse {
 public:
  void setHeader(std::string_view name, std::string value) override {
    headers_[lowerAscii(name)] = std::move(value);
  }
  void removeHeader(std::string_view name) override { headers_.erase(lowerAscii(name)); }
  std::string header(std::string_view name) const override {
    auto it = headers_.find(lowerAscii(name));
    return it == headers_.end() ? "" : it->second;
  }
  bool hasHeader(std::string_view name) const { return headers_.count(lowerAscii(name)) > 0; }
  void send(int status, std::string_view body) override {
    ++sends;
    status_ = status;
    body_ = body;
  }
  bool beginStream(int status) override {
    status_ = status;
    ++sends;
    return true;
  }
  bool writeChunk(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return true;
  }
  bool started() const override { return status_ != 0; }
  bool clientGone() const override { return false; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // Names of the headers set, lower-cased.
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const auto& entry : headers_) names.push_back(entry.first);
    return names;
  }

  int sends = 0;  // complete replies or streams begun; a handler writes one

 private:
  std::map<std::string, std::string> headers_;
  int status_ = 0;
  std::string body_;
};

// Points the data and home directories at a fresh temporary directory and loads the configuration
// there, once per test program; returns that directory.
inline const std::string& useTestDataDir() {
  static std::string dir;
  static std::once_flag once;
  std::call_once(once, [] {
    char pattern[] = "/tmp/quillon-bridge-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    std::atexit([] {
      std::error_code ignored;  // a leftover temporary directory is harmless
      std::filesystem::remove_all(dir, ignored);
    });
    setenv("QUILLON_APP_DATA", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    unsetenv("QUILLON_ANDROID_APP");
    unsetenv("QUILLON_PUBLIC_RECORDINGS_LABEL");
    if (!initPaths().ok()) std::abort();
    loadConfig();
  });
  return dir;
}

}  // namespace quillon
