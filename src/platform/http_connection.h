// An HTTP(S) connection kept apart from the shared client's: calls made through it open and then
// reuse a connection that no other call takes, and never take one of the shared client's. For
// measurements that must not disturb, or be disturbed by, the connection another call keeps.
#pragma once

#include "platform/http_client.h"
#include "platform/result.h"

namespace quillon {

// Owns one easy handle and its connection; move-only. Use from one thread at a time.
class HttpOwnConnection {
 public:
  HttpOwnConnection() = default;
  ~HttpOwnConnection();  // closes the connection
  HttpOwnConnection(HttpOwnConnection&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  HttpOwnConnection& operator=(HttpOwnConnection&&) = delete;
  HttpOwnConnection(const HttpOwnConnection&) = delete;
  HttpOwnConnection& operator=(const HttpOwnConnection&) = delete;

 private:
  friend Result<HttpReply> httpCallOn(HttpOwnConnection& connection, const HttpCall& call);
  void* handle_ = nullptr;  // CURL, made by the first call
};

// httpCall on `connection`: the same reply and errors; a call with sameOriginRedirects is made
// with redirects not followed (each hop would need a fresh check).
Result<HttpReply> httpCallOn(HttpOwnConnection& connection, const HttpCall& call);

}  // namespace quillon
