// The servers' request path on any bytes a client sends, through the real parser and connection
// loop, fed from memory over a socket pair. Every request that reaches routing matches the same
// request read by a plain whole-message parse of the input; a handler reads at most its route's
// body limit, and the body it reads is the message's body (or its first `limit` bytes when
// larger); only requests the Host rule and the origin policy allow reach a handler; every request
// gets exactly one well-formed reply, a header block over 64 KiB gets 431 and a malformed request
// (one with two Host headers in its head too) 400.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/host_check.h"
#include "bridge/origin.h"
#include "check.h"
#include "loopback.h"
#include "platform/http_server.h"

namespace {

namespace http = boost::beast::http;

constexpr int kPort = 8765;
constexpr uint64_t kSmallLimit = 16;
constexpr uint32_t kHeaderLimit = 64 * 1024;

struct Seen {
  std::string method, target;
  bool head = false;
  bool handled = false;  // passed the checks and reached a handler
  std::string body;      // what the handler read
  uint64_t limit = 0;
  enum { kNone, kEnd, kTooLarge, kFailed } outcome = kNone;
};

std::vector<Seen> seen;

quillon::Handler bodyReader(uint64_t limit) {
  return [limit](quillon::HttpRequest& request, quillon::HttpResponse& response) {
    if (!quillon::cors(response, request)) return;
    Seen& s = seen.back();
    FUZZ_CHECK(!request.hasHeader("Host") ||
               quillon::fuzz::allowedHost(request.header("Host"), kPort));
    FUZZ_CHECK(quillon::fuzz::allowedOrigin(request.header("Origin")));
    s.handled = true;
    s.limit = limit;
    // Small pieces first, so reads that end inside a chunk are tried too.
    char buffer[4096];
    size_t piece = 3;
    for (;;) {
      const quillon::Result<size_t> got = request.readBody(buffer, piece);
      if (!got.ok()) {
        s.outcome =
            got.message() == "http: request body too large" ? Seen::kTooLarge : Seen::kFailed;
        response.sendText(413, got.message());
        return;
      }
      if (*got == 0) break;
      s.body.append(buffer, *got);
      piece = sizeof buffer;
    }
    s.outcome = Seen::kEnd;
    response.send(200, std::to_string(s.body.size()));
  };
}

quillon::Router makeRouter() {
  quillon::Router router;
  const quillon::CheckHook hostRule = quillon::hostCheck(kPort);
  router.check([hostRule](quillon::HttpRequest& request, quillon::HttpResponse& response) {
    Seen s;
    s.method = request.method();
    s.target = request.target();
    s.head = request.method() == "HEAD";
    seen.push_back(std::move(s));
    return hostRule(request, response);
  });
  router.handle("/small", bodyReader(kSmallLimit), kSmallLimit);
  router.handle("/api/record", bodyReader(quillon::kDefaultBodyLimit), quillon::kDefaultBodyLimit);
  return router;
}

// The client's side: sends the input, ends its writing, and collects everything the server says.
std::string exchange(std::string_view input) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::string replies;
  std::thread client([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed after a malformed request
      sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(fds[1], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      replies.append(buffer, static_cast<size_t>(n));
    }
    close(fds[1]);
  });
  int flags = fcntl(fds[0], F_GETFL);
  fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  quillon::serveConnection(fds[0], "127.0.0.1:40000", makeRouter());
  client.join();
  return replies;
}

struct Parsed {
  size_t start = 0;  // where the request begins in the input
  std::string method, target, body;
  bool complete = false;
  bool duplicateHost = false;  // a whole head with more than one Host: refused before routing
  boost::system::error_code error;
};

// The requests of `input` as a plain parser reads them one after another, whole.
std::vector<Parsed> parseRequests(std::string_view input, size_t most) {
  std::vector<Parsed> out;
  size_t start = 0;
  while (out.size() < most && !input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // Stops after the head, so that its Host headers are counted apart from a trailer's.
    parser.eager(false);
    Parsed p;
    p.start = start;
    boost::system::error_code ec;
    size_t used = 0;
    // All the rest is given each time. After need_more there is no more to give, and the same
    // bytes must not go in again (Beast's chunk parser asserts when a last chunk it has begun
    // comes back under five bytes long), so the input ends there.
    while (!parser.is_done()) {
      if (used == input.size()) {
        parser.put_eof(ec);
        break;
      }
      const size_t n =
          parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
      used += n;
      if (parser.is_header_done() && !parser.eager()) {
        p.duplicateHost = parser.get().count(http::field::host) > 1;
        // The server counts the whole head against its limit; the parser alone would not count
        // the request line it consumed first.
        if (used > kHeaderLimit) {
          ec = http::error::header_limit;
          break;
        }
        // A body longer than the input left never ends: the parse would end as cut short (and
        // the string body would first reserve all that the length claims).
        const boost::optional<uint64_t> length = parser.content_length();
        if (length && *length > input.size() - used) {
          ec = http::error::partial_message;
          break;
        }
        parser.eager(true);
      }
      if (ec == http::error::need_more || (!ec && n == 0)) {
        parser.put_eof(ec);
        break;
      }
      if (ec) break;
    }
    if (parser.is_header_done()) {
      p.method = std::string(parser.get().method_string());
      p.target = std::string(parser.get().target());
    }
    p.complete = parser.is_done() && !ec && !p.duplicateHost;
    p.error = ec;
    if (p.complete) p.body = parser.get().body();
    const bool complete = p.complete;
    out.push_back(std::move(p));
    if (!complete) break;
    input.remove_prefix(used);
    start += used;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = quillon::fuzz::asText(data, size);
  seen.clear();
  const std::string replies = exchange(input);

  const std::vector<Parsed> parsed = parseRequests(input, seen.size() + 1);
  FUZZ_CHECK(parsed.size() >= seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    const Parsed& p = parsed[i];
    FUZZ_CHECK(s.method == p.method && s.target == p.target);
    if (!s.handled) continue;
    FUZZ_CHECK(s.body.size() <= s.limit);
    switch (s.outcome) {
      case Seen::kEnd:
        FUZZ_CHECK(p.complete && s.body == p.body);
        break;
      case Seen::kTooLarge:
        FUZZ_CHECK(s.body.size() == s.limit);
        if (p.complete) FUZZ_CHECK(p.body.size() > s.limit && p.body.starts_with(s.body));
        break;
      case Seen::kFailed:
        FUZZ_CHECK(!p.complete);
        break;
      case Seen::kNone:
        FUZZ_CHECK(false);
    }
  }

  // The replies: one per request that reached routing, then perhaps the parser's own refusal.
  std::string_view rest = replies;
  std::vector<unsigned> statuses;
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    const size_t index = statuses.size();
    if (index < seen.size() && seen[index].head) parser.skip(true);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more && !parser.is_done()) parser.put_eof(ec);
    FUZZ_CHECK(!ec && parser.is_done());
    rest.remove_prefix(used);
    const unsigned status = parser.get().result_int();
    if (status == 100) continue;  // the interim answer to Expect: 100-continue
    statuses.push_back(status);
  }
  FUZZ_CHECK(statuses.size() == seen.size() || statuses.size() == seen.size() + 1);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].handled) FUZZ_CHECK(statuses[i] == 200 || statuses[i] == 413);
  }
  if (statuses.size() == seen.size() + 1) {
    FUZZ_CHECK(statuses.back() == 400 || statuses.back() == 431);
    const Parsed& refused = parsed[seen.size()];
    FUZZ_CHECK(!refused.complete);
    // Which of the two a header that is both too long and malformed gets depends on where the
    // reads happen to end; either way the request is refused. A 431 also answers a header line
    // folded onto further lines past the parser's buffer for one value, which is no block over
    // 64 KiB but which the plain parser refuses as too large too.
    if (statuses.back() == 431) {
      const size_t end = input.find("\r\n\r\n", refused.start);
      const size_t header =
          (end == std::string_view::npos ? input.size() : end + 4) - refused.start;
      FUZZ_CHECK(header > kHeaderLimit || refused.error == http::error::header_limit);
    } else {
      FUZZ_CHECK(refused.duplicateHost ||
                 (refused.error && refused.error != http::error::partial_message));
    }
  }
  return 0;
}
