#include "support/fake_request.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillon::testing {
namespace {

// Header names compare without regard to ASCII case.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

FakeRequest::FakeRequest(std::string method, std::string target, std::string remoteAddr)
    : method_(std::move(method)), target_(std::move(target)), remote_(std::move(remoteAddr)) {
  const size_t mark = target_.find('?');
  path_ = target_.substr(0, mark);
  query_ = mark == std::string::npos ? "" : target_.substr(mark + 1);
}

FakeRequest& FakeRequest::withHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeRequest& FakeRequest::withBody(std::string body) {
  body_ = std::move(body);
  return *this;
}

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (lowerAscii(key) == lowerAscii(name)) return value;
  }
  return "";
}

bool FakeRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const Header& h) { return lowerAscii(h.first) == lowerAscii(name); });
}

Result<size_t> FakeRequest::readBody(char* buf, size_t n) {
  const size_t count = std::min(n, body_.size() - offset_);
  std::memcpy(buf, body_.data() + offset_, count);
  offset_ += count;
  return count;
}

void FakeResponse::setHeader(std::string_view name, std::string value) {
  headers_[lowerAscii(name)] = std::move(value);
}

void FakeResponse::removeHeader(std::string_view name) { headers_.erase(lowerAscii(name)); }

std::string FakeResponse::header(std::string_view name) const {
  auto it = headers_.find(lowerAscii(name));
  return it == headers_.end() ? "" : it->second;
}

bool FakeResponse::hasHeader(std::string_view name) const {
  return headers_.count(lowerAscii(name)) > 0;
}

void FakeResponse::send(int status, std::string_view body) {
  ++sends;
  status_ = status;
  body_ = body;
}

bool FakeResponse::beginStream(int status) {
  status_ = status;
  ++sends;
  return true;
}

bool FakeResponse::writeChunk(std::string_view data) {
  // As on a server, the first piece begins a 200 stream.
  if (status_ == 0) {
    status_ = 200;
    ++sends;
  }
  body_ += data;
  return true;
}

std::vector<std::string> FakeResponse::headerNames() const {
  std::vector<std::string> names;
  for (const auto& entry : headers_) names.push_back(entry.first);
  return names;
}

}  // namespace quillon::testing
