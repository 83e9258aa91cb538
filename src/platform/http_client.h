// Outbound HTTP(S) on libcurl. One process-wide client: connections, DNS answers and TLS sessions
// are shared between calls (safe for concurrent use); proxies come from the usual environment
// variables (loopback is never proxied); TLS is verified against the system's CA bundle, parsed
// once per kept handle rather than once per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "platform/result.h"
#include "platform/url.h"

namespace quillon {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The PEM file of certificate authorities that TLS peers are verified against from now on, in
// place of the system's roots; empty (the default): the system's roots. Tests point it at a
// throw-away authority of their own. Safe for concurrent use.
void setHttpTrustFile(const std::string& path);

// First value of `name` (case-insensitive) in `headers`; empty when absent.
std::string headerValue(const HttpHeaders& headers, std::string_view name);

struct HttpCall {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;               // sent as given
  std::optional<std::string> body;   // absent: no body
  // When set, the body is this block sent over and over, repeatedBodyBytes in all, in place of
  // `body`: a large body without holding it whole. The block must outlive the call.
  const std::string* repeatedBlock = nullptr;
  uint64_t repeatedBodyBytes = 0;
  std::chrono::milliseconds timeout{0};  // the whole call, connect to last byte; 0: none
  // Body bytes kept in HttpReply::body; the transfer stops there without error.
  size_t maxBody = std::numeric_limits<size_t>::max();
  bool keepBody = true;              // false: bytes are counted, not kept
  bool followRedirects = true;       // at most 10; the eleventh is an error
  // With followRedirects: only redirects to the same scheme, host and port are followed (each one
  // is requested afresh, so another origin is never connected to); any other is the reply.
  bool sameOriginRedirects = false;
};

// Moments of the final request's exchange on the steady clock, for callers that time a transfer.
struct HttpTiming {
  std::chrono::steady_clock::time_point requestSent;   // connected; the request about to go out
  std::chrono::steady_clock::time_point replyStarted;  // the reply's first header line arrived
  std::chrono::steady_clock::time_point bodyStarted;   // the first body bytes arrived
  std::chrono::steady_clock::time_point bodyEnded;     // the last body bytes arrived
  uint64_t firstBodyBytes = 0;                          // bytes of that first arrival
};

struct HttpReply {
  long status = 0;
  HttpHeaders headers;      // of the final reply
  std::string body;         // at most maxBody bytes (empty when keepBody is false)
  uint64_t bodyBytes = 0;   // bytes received, at most maxBody
  std::string finalUrl;     // after redirects
  // The absolute target of a redirect (301, 302, 303, 307, 308 with a Location) that was not
  // followed; empty otherwise.
  std::string redirectUrl;
  HttpTiming timing;
};

// One request. Any status is a reply; a transport failure, a passed deadline or a bad URL is an
// error with libcurl's description ("<curl error text>: <detail>").
Result<HttpReply> httpCall(const HttpCall& call);

// Pull reader over one request: open() returns once the final reply's headers are in; the body is
// then read in pieces by the caller. Redirects are followed one by one under the caller's control.
struct HttpStreamOptions {
  std::string url;
  // When set, the request goes to this very parsed URL (CURLOPT_CURLU) instead of `url`, so a
  // check made on it and the request cannot disagree. Must outlive open().
  const Url* parsedUrl = nullptr;
  HttpHeaders headers;
  std::chrono::milliseconds connectTimeout{0};  // per connection, TLS handshake included; 0: none
  std::chrono::milliseconds headerTimeout{0};   // from sending a request to its reply header; 0: none
  long tcpKeepAliveSeconds = 0;                 // 0: off
  // 0: a redirect is the reply; N: at most N are followed, the next one is an error.
  int maxRedirects = 0;
  // Called before following each redirect with the absolute target and the number of requests
  // made so far in the chain; a returned text refuses the redirect and becomes the open's error.
  std::function<std::optional<std::string>(const std::string& target, int requests)> redirectCheck;
  // Called with every address about to be connected to (not a proxy's); false refuses it.
  std::function<bool(const sockaddr* address, socklen_t length)> addressCheck;
  // Polled at least once a second while waiting; true aborts ("aborted").
  std::function<bool()> abort;
};

class HttpStream {
 public:
  // Only http and https. Error: the transport failure, a refused redirect's text, a refused
  // address, a passed time-out, or "aborted".
  static Result<std::unique_ptr<HttpStream>> open(const HttpStreamOptions& options);

  virtual ~HttpStream() = default;  // closes the connection
  virtual long status() const = 0;
  virtual const HttpHeaders& headers() const = 0;
  virtual const std::string& finalUrl() const = 0;
  // Up to n body bytes; 0 at the end of the body. Error on transport failure or abort.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

}  // namespace quillon
