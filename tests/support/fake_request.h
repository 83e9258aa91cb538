// A request and a reply held in memory, so a handler can be called without a socket and with any
// peer address.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.h"

namespace quillon::testing {

class FakeRequest : public HttpRequest {
 public:
  // `target` as sent, query included; `remoteAddr` as "address:port".
  explicit FakeRequest(std::string method = "GET", std::string target = "/",
                       std::string remoteAddr = "127.0.0.1:40000");

  FakeRequest& withHeader(std::string name, std::string value);
  FakeRequest& withBody(std::string body);

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const std::string& rawQuery() const override { return query_; }
  const std::string& remoteAddr() const override { return remote_; }
  std::string header(std::string_view name) const override;
  bool hasHeader(std::string_view name) const override;
  Result<size_t> readBody(char* buf, size_t n) override;

 private:
  std::string method_, target_, path_, query_, remote_;
  std::vector<Header> headers_;
  std::string body_;
  size_t offset_ = 0;  // how much of body_ readBody() has handed out
};

class FakeResponse : public HttpResponse {
 public:
  void setHeader(std::string_view name, std::string value) override;
  void removeHeader(std::string_view name) override;
  std::string header(std::string_view name) const override;
  bool hasHeader(std::string_view name) const;
  void send(int status, std::string_view body) override;
  bool beginStream(int status) override;
  bool writeChunk(std::string_view data) override;
  void abortStream() override { aborted = true; }
  bool started() const override { return status_ != 0; }
  bool clientGone() const override { return false; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // Names of the headers set, lower-cased.
  std::vector<std::string> headerNames() const;

  int sends = 0;  // complete replies or streams begun; a handler writes one
  bool aborted = false;  // abortStream() was called

 private:
  std::map<std::string, std::string> headers_;  // names lower-cased
  int status_ = 0;
  std::string body_;
};

}  // namespace quillon::testing
