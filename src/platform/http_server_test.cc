#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/socket_owner.h"
#include "support/other_user.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something that should happen; only reached when a test fails.
constexpr auto kPatience = 5s;

// A one-shot event that a test thread and a handler thread meet on.
class Signal {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct Reply {
  int status = 0;
  std::string statusLine;
  std::vector<Header> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return "<absent>";
  }
};

// A tiny HTTP client over a raw socket, so tests control every byte and every pause.
class RawClient {
 public:
  explicit RawClient(int port, const std::string& host = "127.0.0.1") {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
      len = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &in.sin_addr);
      len = sizeof in;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  // A connection made elsewhere (by another user's process).
  explicit RawClient(testing::OwnedFd connected) : fd_(connected.release()), connected_(true) {}
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  int localPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into the pending buffer; false on EOF, error or time-out.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      timedOut_ = true;
      return false;
    }
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Everything up to and including `marker`; empty when it never comes.
  std::string readThrough(std::string_view marker) {
    for (;;) {
      auto at = pending_.find(marker);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      if (!fill()) return "";
    }
  }

  std::string readExactly(size_t n) {
    while (pending_.size() < n) {
      if (!fill()) return "";
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // One reply: the body by Content-Length, chunked framing, or up to the close.
  std::optional<Reply> readReply(bool head = false) {
    std::string text = readThrough("\r\n\r\n");
    if (text.empty()) return std::nullopt;
    Reply r;
    size_t lineEnd = text.find("\r\n");
    r.statusLine = text.substr(0, lineEnd);
    r.status = std::stoi(r.statusLine.substr(9, 3));
    size_t pos = lineEnd + 2;
    while (pos < text.size() - 2) {
      size_t end = text.find("\r\n", pos);
      std::string line = text.substr(pos, end - pos);
      size_t colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = end + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (r.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::string sizeLine = readThrough("\r\n");
        if (sizeLine.empty()) return std::nullopt;
        size_t size = std::stoul(sizeLine, nullptr, 16);
        std::string data = readExactly(size + 2);
        if (data.size() != size + 2) return std::nullopt;
        if (size == 0) break;
        r.body += data.substr(0, size);
      }
    } else if (r.header("Content-Length") != "<absent>") {
      size_t n = std::stoul(r.header("Content-Length"));
      r.body = readExactly(n);
      if (r.body.size() != n) return std::nullopt;
    } else {
      while (fill()) {
      }
      r.body = std::move(pending_);
      pending_.clear();
    }
    return r;
  }

  // True when the server closes the connection, with nothing more sent, within the patience.
  bool closedByPeer() {
    while (pending_.empty()) {
      if (!fill()) return eof_;
    }
    return false;
  }

  // True when the server has closed the connection (nothing more sent) within `wait`; false when
  // it is still open then, or sent bytes.
  bool closedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  std::string& pending() { return pending_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool timedOut_ = false;
  std::string pending_;
};

// A server on an ephemeral loopback port, served on a thread and closed when the test ends.
class TestServer {
 public:
  explicit TestServer(Router router, HttpServerOptions options = {},
                      const std::string& host = "127.0.0.1") {
    auto listener = Listener::bind(host, 0);
    EXPECT_TRUE(listener.ok()) << listener.message();
    port_ = listener->port();
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(router), options);
    thread_ = std::thread([this] { served_.set_value(server_->serve()); });
  }
  ~TestServer() {
    server_->closeNow();
    thread_.join();
  }

  int port() const { return port_; }
  HttpServer& server() { return *server_; }
  // What serve() returned, once it has.
  std::optional<Status> served() {
    if (result_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::promise<Status> served_;
  std::future<Status> result_ = served_.get_future();
  std::thread thread_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) + "\r\n";
}

Router echoRouter() {
  Router router;
  router.handle("/health", [](HttpRequest& req, HttpResponse& res) {
    res.setHeader("Content-Type", "text/plain");
    res.send(200, "ok " + req.method() + " " + req.query("q"));
  });
  router.handle("/echo", [](HttpRequest& req, HttpResponse& res) {
    auto body = req.readBodyUpTo(1 << 20);
    if (!body.ok()) return res.sendText(400, body.message());
    res.send(200, *body);
  });
  router.handle("/silent", [](HttpRequest&, HttpResponse&) {});
  router.handle("/stream", [](HttpRequest&, HttpResponse& res) {
    res.writeChunk("one,");
    res.writeChunk("");
    res.writeChunk("two");
  });
  return router;
}

TEST(HttpServerTest, RoutesExactPathsAndAnswersOthersWith404) {
  TestServer ts(echoRouter());
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/health", 200, "ok GET "},
      {"/health?q=a+b%21&q=second", 200, "ok GET a b!"},
      {"/health/", 404, "404 page not found\n"},
      {"/healthz", 404, "404 page not found\n"},
      {"/Health", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  RawClient c(ts.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    ASSERT_TRUE(c.send(get(tc.target)));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.status == 404) {
      EXPECT_EQ(r->statusLine, "HTTP/1.1 404 Not Found");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(HttpServerTest, FallbackServesUnroutedPaths) {
  Router router = echoRouter();
  router.fallback([](HttpRequest& req, HttpResponse& res) { res.send(200, "fb " + req.path()); });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/other/x?y=1") + get("/health")));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fb /other/x");
  auto r2 = c.readReply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok GET ");
}

TEST(HttpServerTest, CheckHookRunsBeforeRouting) {
  Router router = echoRouter();
  router.check([](HttpRequest& req, HttpResponse& res) {
    if (req.header("host") == "127.0.0.1") return true;
    res.sendText(403, "host denied");
    return false;
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  auto denied = c.readReply();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body, "host denied\n");
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  auto deniedToo = c.readReply();
  ASSERT_TRUE(deniedToo);
  EXPECT_EQ(deniedToo->status, 403);
  ASSERT_TRUE(c.send(get("/health")));
  auto ok = c.readReply();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok GET ");
}

TEST(HttpServerTest, HandlerSeesRequest) {
  Router router;
  router.handle("/r", [](HttpRequest& req, HttpResponse& res) {
    res.send(200, req.method() + "|" + req.target() + "|" + req.path() + "|" + req.rawQuery() +
                      "|" + req.header("X-Two") + "|" + (req.hasHeader("x-none") ? "y" : "n") +
                      "|" + req.remoteAddr());
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(
      c.send("options /r?a=%20&b HTTP/1.1\r\nHost: h\r\nx-two: first\r\nX-Two: second\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "options|/r?a=%20&b|/r|a=%20&b|first|n|127.0.0.1:" + std::to_string(c.localPort()));
}

TEST(HttpServerTest, RemoteAddrOfIpv6PeerIsBracketed) {
  Router router;
  router.handle("/r", [](HttpRequest& req, HttpResponse& res) { res.send(200, req.remoteAddr()); });
  TestServer ts(std::move(router), {}, "::1");
  RawClient c(ts.port(), "::1");
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(get("/r")));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[::1]:" + std::to_string(c.localPort()));
}

TEST(HttpServerTest, ReplyFraming) {
  TestServer ts(echoRouter());
  struct Case {
    std::string name;
    std::string request;
    bool head;
    std::string statusLine;
    std::string contentLength;
    std::string transferEncoding;
    std::string connection;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"whole", get("/health"), false, "HTTP/1.1 200 OK", "7", "<absent>", "<absent>", "ok GET ",
       false},
      {"head keeps length, sends no body", "HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n", true,
       "HTTP/1.1 200 OK", "8", "<absent>", "<absent>", "", false},
      {"nothing written", get("/silent"), false, "HTTP/1.1 200 OK", "0", "<absent>", "<absent>", "",
       false},
      {"streamed", get("/stream"), false, "HTTP/1.1 200 OK", "<absent>", "chunked", "<absent>",
       "one,two", false},
      {"streamed head", "HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n", true, "HTTP/1.1 200 OK",
       "<absent>", "<absent>", "<absent>", "", false},
      {"streamed on 1.0", "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK", "<absent>", "<absent>", "close", "one,two", true},
      {"1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK", "7", "<absent>", "keep-alive", "ok GET ", false},
      {"1.0 plain", "GET /health HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK", "7", "<absent>",
       "close", "ok GET ", true},
      {"close asked", get("/health", "Connection: close\r\n"), false, "HTTP/1.1 200 OK", "7",
       "<absent>", "close", "ok GET ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(ts.port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readReply(tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, tc.statusLine);
    EXPECT_EQ(r->header("Content-Length"), tc.contentLength);
    EXPECT_EQ(r->header("Transfer-Encoding"), tc.transferEncoding);
    EXPECT_EQ(r->header("Connection"), tc.connection);
    EXPECT_NE(r->header("Date"), "<absent>");
    EXPECT_EQ(r->body, tc.body);
    if (tc.closes) {
      EXPECT_TRUE(c.closedByPeer());
    } else {
      // The same connection serves the next request.
      ASSERT_TRUE(c.send(get("/health")));
      auto again = c.readReply();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "ok GET ");
    }
  }
}

TEST(HttpServerTest, ReplyHeadersAndStatuses) {
  Router router;
  router.handle("/h", [](HttpRequest&, HttpResponse& res) {
    res.setHeader("X-A", "1");
    res.setHeader("x-a", "2");
    res.setHeader("X-Gone", "1");
    res.removeHeader("x-gone");
    res.setHeader("X-Split", "a\r\nInjected: yes");
    res.setHeader("Content-Length", "999");
    res.send(201, res.header("X-A"));
  });
  router.handle("/nocontent", [](HttpRequest&, HttpResponse& res) { res.send(204, "dropped"); });
  router.handle("/redirect", [](HttpRequest&, HttpResponse& res) { res.redirect(303, "/next"); });
  router.handle("/twice", [](HttpRequest&, HttpResponse& res) {
    res.send(202, "first");
    res.send(500, "second");
    EXPECT_FALSE(res.writeChunk("more"));
    EXPECT_TRUE(res.started());
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());

  ASSERT_TRUE(c.send(get("/h")));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  // Replaced, not added: one header of that name, spelled as last set.
  EXPECT_EQ(std::count_if(r->headers.begin(), r->headers.end(),
                          [](const Header& h) { return strcasecmp(h.first.c_str(), "x-a") == 0; }),
            1);
  EXPECT_NE(std::find(r->headers.begin(), r->headers.end(), Header("x-a", "2")), r->headers.end());
  EXPECT_EQ(r->header("X-Gone"), "<absent>");
  EXPECT_EQ(r->header("X-Split"), "a  Injected: yes");
  EXPECT_EQ(r->header("Injected"), "<absent>");
  EXPECT_EQ(r->header("Content-Length"), "1");
  EXPECT_EQ(r->body, "2");

  ASSERT_TRUE(c.send(get("/nocontent")));
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 204 No Content");
  EXPECT_EQ(r->header("Content-Length"), "<absent>");

  ASSERT_TRUE(c.send(get("/redirect")));
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 303 See Other");
  EXPECT_EQ(r->header("Location"), "/next");
  EXPECT_EQ(r->body, "");

  ASSERT_TRUE(c.send(get("/twice")));
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "first");
  // Nothing of the second reply followed.
  ASSERT_TRUE(c.send(get("/nocontent")));
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST(HttpServerTest, RequestBodies) {
  TestServer ts(echoRouter());
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       "abcdefg"},
      {"empty", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", ""},
      {"none", get("/echo"), ""},
  };
  RawClient c(ts.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST(HttpServerTest, BodyLimitPerRoute) {
  Router router;
  router.handle(
      "/small",
      [](HttpRequest& req, HttpResponse& res) {
        auto body = req.readBodyUpTo(1 << 20);
        if (!body.ok()) return res.sendText(413, body.message());
        res.send(200, *body);
      },
      8);
  router.handle("/upto", [](HttpRequest& req, HttpResponse& res) {
    auto body = req.readBodyUpTo(4);
    res.send(200, body.ok() ? *body : body.message());
  });
  router.fallback(
      [](HttpRequest& req, HttpResponse& res) {
        auto body = req.readBodyUpTo(1 << 20);
        if (!body.ok()) return res.sendText(413, body.message());
        res.send(200, *body);
      },
      5);
  TestServer ts(std::move(router));
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool closes;  // what was left unread is not drained: the connection ends
  };
  const Case cases[] = {
      {"at the limit", "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n12345678", 200,
       "12345678", false},
      {"one past", "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", 413,
       "http: request body too large\n", true},
      {"chunked past",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       413, "http: request body too large\n", true},
      {"read up to", "POST /upto HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef", 200,
       "abcd", true},
      {"fallback at its limit",
       "POST /elsewhere HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n12345", 200, "12345",
       false},
      {"fallback one past",
       "POST /elsewhere HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n123456", 413,
       "http: request body too large\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(ts.port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->header("Connection"), tc.closes ? "close" : "<absent>");
    if (tc.closes) {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST(HttpServerTest, OversizedUploadIsRefusedWithoutReadingItAll) {
  Router router;
  router.handle(
      "/up",
      [](HttpRequest& req, HttpResponse& res) {
        auto body = req.readBodyUpTo(1 << 30);
        res.sendText(413, body.ok() ? "read all" : body.message());
      },
      16);
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  // Announce a megabyte but send only the start of it: the refusal must not wait for the rest.
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" +
                     std::string(100, 'x')));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "http: request body too large\n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer ts(echoRouter());
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(c.readThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("data"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
}

TEST(HttpServerTest, ExpectContinueIsNotSentWhenTheBodyIsNotRead) {
  TestServer ts(echoRouter());
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(
      "POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServerTest, MalformedRequestsGet400AndClose) {
  TestServer ts(echoRouter());
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/x.y\r\n\r\n",
      "GET /health HTTP/1.1\r\nBad Header: 1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET /health HTTP/1.1\r\nHost: a\x01z\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nhost: 127.0.0.1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHOST: a\r\nContent-Length: 2\r\nHost: b\r\n\r\nab",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    RawClient c(ts.port());
    ASSERT_TRUE(c.send(request));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServerTest, ServeConnectionAnswersASocketPairOnTheCallingThread) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string requests =
      "POST /who HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /none HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(fds[1], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  ::shutdown(fds[1], SHUT_WR);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  Router router;
  router.handle("/who", [](HttpRequest& request, HttpResponse& response) {
    auto body = request.readBodyUpTo(16);
    response.send(200, request.remoteAddr() + " " + (body.ok() ? *body : body.message()));
  });

  serveConnection(fds[0], "peer:1", router);

  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) replies.append(buffer, n);
  ::close(fds[1]);
  // Both requests answered, in order, then the end of the input ended the connection.
  const size_t first = replies.find("\r\n\r\npeer:1 hi");
  const size_t second = replies.find("HTTP/1.1 404 Not Found");
  EXPECT_NE(first, std::string::npos) << replies;
  EXPECT_NE(second, std::string::npos) << replies;
  EXPECT_LT(first, second);
}

// The header time-out runs from the start of serving: a request that comes a moment later is
// still answered.
TEST(HttpServerTest, ServeConnectionWaitsForARequestThatComesLater) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::thread client([peer = fds[1]] {
    std::this_thread::sleep_for(100ms);
    const std::string request = "GET /late HTTP/1.1\r\n\r\n";
    EXPECT_EQ(::send(peer, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(peer, SHUT_WR);
  });
  Router router;
  router.handle("/late", [](HttpRequest&, HttpResponse& response) { response.send(200, "late"); });
  serveConnection(fds[0], "peer:1", router);
  client.join();

  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) replies.append(buffer, n);
  ::close(fds[1]);
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 200 OK")) << replies;
  EXPECT_TRUE(replies.ends_with("\r\n\r\nlate")) << replies;
}

TEST(HttpServerTest, HeaderBlockOver64KiBGets431) {
  TestServer ts(echoRouter());
  // The head is the request line, the Host line, the X-Fill line and the blank line.
  const size_t framing = get("/health", "X-Fill: \r\n").size();
  struct Case {
    size_t head;
    bool inTwoPieces;  // the request and Host lines first, so the server takes them on their own
    int status;
  };
  for (Case tc :
       {Case{60 * 1024, false, 200}, Case{64 * 1024, false, 200}, Case{64 * 1024 + 1, false, 431},
        Case{70 * 1024, false, 431}, Case{64 * 1024, true, 200}, Case{64 * 1024 + 1, true, 431}}) {
    SCOPED_TRACE(::testing::Message() << tc.head << (tc.inTwoPieces ? " in two pieces" : ""));
    RawClient c(ts.port());
    const std::string head =
        get("/health", "X-Fill: " + std::string(tc.head - framing, 'a') + "\r\n");
    ASSERT_EQ(head.size(), tc.head);
    const size_t split = tc.inTwoPieces ? head.find("X-Fill") : 0;
    if (split > 0) {
      ASSERT_TRUE(c.send(head.substr(0, split)));
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(c.send(head.substr(split)));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 431) {
      EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST(HttpServerTest, HeaderAndIdleTimeOuts) {
  struct Case {
    const char* name;
    std::chrono::milliseconds headerTimeout;
    std::chrono::milliseconds idleTimeout;
    std::vector<std::string> pieces;  // sent 20 ms apart
    bool served;                      // a reply comes
    bool cut;                         // then the server closes the connection
  };
  const Case cases[] = {
      {"half a header is cut off after the header time-out",
       150ms,
       60s,
       {"GET /health HTTP/1.1\r\nHost: h\r\n"},
       false,
       true},
      {"a silent new connection is cut off after the header time-out", 150ms, 60s, {}, false, true},
      {"an idle kept-alive connection is closed after the idle time-out",
       60s,
       150ms,
       {get("/health")},
       true,
       true},
      {"a slow header within the time-out is served",
       2s,
       120s,
       {"GET /health HTTP/1.1\r\n", "Host: h\r\n\r\n"},
       true,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpServerOptions options;
    options.headerTimeout = tc.headerTimeout;
    options.idleTimeout = tc.idleTimeout;
    TestServer ts(echoRouter(), options);
    RawClient c(ts.port());
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(c.send(tc.pieces[i]));
    }
    if (tc.served) {
      auto r = c.readReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok GET ");
    }
    if (tc.cut) {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST(HttpServerTest, EachChunkArrivesBeforeTheNextIsProduced) {
  auto firstSeen = std::make_shared<Signal>();
  Router router;
  router.handle("/s", [firstSeen](HttpRequest&, HttpResponse& res) {
    EXPECT_TRUE(res.beginStream(200));
    EXPECT_TRUE(res.writeChunk("first"));
    firstSeen->wait();
    EXPECT_TRUE(res.writeChunk("second"));
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/s")));
  std::string head = c.readThrough("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(c.readThrough("first\r\n"), "5\r\nfirst\r\n");
  firstSeen->notify();
  EXPECT_EQ(c.readThrough("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
}

// A stream the handler aborts never gets its last chunk: the connection closes mid-body, so the
// client cannot take what it got for the whole reply.
TEST(HttpServerTest, AnAbortedStreamClosesWithoutItsLastChunk) {
  Router router;
  router.handle("/cut", [](HttpRequest&, HttpResponse& res) {
    EXPECT_TRUE(res.writeChunk("part"));
    res.abortStream();
    EXPECT_FALSE(res.writeChunk("more"));
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/cut") + get("/cut")));
  const std::string head = c.readThrough("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.readThrough("part\r\n"), "4\r\npart\r\n");
  // No last chunk, and the pipelined second request is never answered.
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServerTest, CloseNowEndsAStreamedReply) {
  auto started = std::make_shared<Signal>();
  auto result = std::make_shared<std::promise<bool>>();
  Router router;
  router.handle("/s", [started, result](HttpRequest&, HttpResponse& res) {
    res.writeChunk("tick");
    started->notify();
    // Streams until the writes fail; clientGone turns true as well.
    bool ok = true;
    for (int i = 0; ok && i < 5000; ++i) {
      ok = res.writeChunk("tick");
      std::this_thread::sleep_for(1ms);
    }
    result->set_value(!ok && res.clientGone());
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/s")));
  ASSERT_TRUE(started->wait());
  ts.server().closeNow();
  auto handlerSawClose = result->get_future();
  ASSERT_EQ(handlerSawClose.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(handlerSawClose.get());
  while (c.fill()) {
  }
  EXPECT_EQ(c.pending().find("0\r\n\r\n"), std::string::npos);
  auto served = ts.served();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ok()) << served->message();
}

TEST(HttpServerTest, CloseNowEndsAnUploadWaitingForBytes) {
  auto started = std::make_shared<Signal>();
  auto result = std::make_shared<std::promise<std::string>>();
  Router router;
  router.handle("/up", [started, result](HttpRequest& req, HttpResponse& res) {
    char buf[64];
    auto first = req.readBody(buf, sizeof buf);
    started->notify();
    auto body = req.readBodyUpTo(1000);
    result->set_value(first.ok() && !body.ok() ? body.message() : "unexpected success");
    EXPECT_FALSE(res.writeChunk("late"));
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n0123456789"));
  ASSERT_TRUE(started->wait());
  ts.server().closeNow();
  auto message = result->get_future();
  ASSERT_EQ(message.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(message.get(), "unexpected EOF");
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServerTest, ConnectionOutlivesItsServer) {
  auto started = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  auto result = std::make_shared<std::promise<bool>>();
  Router router;
  router.handle("/s", [started, release, result](HttpRequest& req, HttpResponse& res) {
    started->notify();
    release->wait();
    res.setHeader("X-Late", req.path());
    result->set_value(res.writeChunk("late") || res.clientGone());
  });
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  int port = listener->port();
  auto server = std::make_unique<HttpServer>(std::move(*listener), std::move(router));
  std::thread serving([&] { EXPECT_TRUE(server->serve().ok()); });
  RawClient c(port);
  ASSERT_TRUE(c.send(get("/s")));
  ASSERT_TRUE(started->wait());
  server->closeNow();
  serving.join();
  server.reset();
  release->notify();
  auto done = result->get_future();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(done.get());
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());
}

TEST(HttpServerTest, WaitForConnectionsReturnsOnceTheLastHandlerHasReturned) {
  auto started = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  std::atomic<bool> handlerReturned{false};
  Router router;
  router.handle("/s", [&, started, release](HttpRequest&, HttpResponse&) {
    started->notify();
    release->wait();
    handlerReturned = true;
  });
  TestServer ts(std::move(router));
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/s")));
  ASSERT_TRUE(started->wait());
  ts.server().closeNow();
  EXPECT_FALSE(ts.server().waitForConnections(std::chrono::steady_clock::now() + 50ms));
  release->notify();
  EXPECT_TRUE(ts.server().waitForConnections(std::chrono::steady_clock::now() + kPatience));
  EXPECT_TRUE(handlerReturned);
}

TEST(HttpServerTest, ShutdownLetsARequestInProgressFinish) {
  auto started = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  Router router = echoRouter();
  router.handle("/slow", [started, release](HttpRequest&, HttpResponse& res) {
    started->notify();
    release->wait();
    res.send(200, "finished");
  });
  TestServer ts(std::move(router));
  RawClient idle(ts.port());
  ASSERT_TRUE(idle.send(get("/health")));
  ASSERT_TRUE(idle.readReply());
  RawClient busy(ts.port());
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(started->wait());

  auto shutdownDone = std::async(
      std::launch::async, [&] { ts.server().shutdown(std::chrono::steady_clock::now() + 30s); });
  // The idle connection goes at once, while the request in progress still runs.
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_NE(shutdownDone.wait_for(10ms), std::future_status::ready);
  RawClient late(ts.port());
  EXPECT_FALSE(late.connected() && late.send(get("/health")) && late.readReply());

  release->notify();
  auto r = busy.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_EQ(shutdownDone.wait_for(kPatience), std::future_status::ready);
}

TEST(HttpServerTest, ShutdownClosesWhatIsStillRunningAtTheDeadline) {
  auto started = std::make_shared<Signal>();
  auto result = std::make_shared<std::promise<bool>>();
  Router router;
  router.handle("/forever", [started, result](HttpRequest&, HttpResponse& res) {
    res.writeChunk("a");
    started->notify();
    bool ok = true;
    for (int i = 0; ok && i < 5000; ++i) {
      std::this_thread::sleep_for(1ms);
      ok = res.writeChunk("a");
    }
    result->set_value(!ok);
  });
  TestServer ts(std::move(router));
  RawClient busy(ts.port());
  ASSERT_TRUE(busy.send(get("/forever")));
  ASSERT_TRUE(started->wait());
  ts.server().shutdown(std::chrono::steady_clock::now() + 100ms);
  auto cut = result->get_future();
  ASSERT_EQ(cut.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(cut.get());
  while (busy.fill()) {
  }
  EXPECT_EQ(busy.pending().find("0\r\n\r\n"), std::string::npos);
}

TEST(HttpServerTest, ClientGoneSeesThePeerLeave) {
  auto started = std::make_shared<Signal>();
  auto result = std::make_shared<std::promise<bool>>();
  Router router;
  router.handle("/wait", [started, result](HttpRequest&, HttpResponse& res) {
    bool goneAtStart = res.clientGone();
    started->notify();
    bool gone = false;
    for (int i = 0; !gone && i < 5000; ++i) {
      std::this_thread::sleep_for(1ms);
      gone = res.clientGone();
    }
    result->set_value(!goneAtStart && gone);
  });
  TestServer ts(std::move(router));
  {
    RawClient c(ts.port());
    ASSERT_TRUE(c.send(get("/wait")));
    ASSERT_TRUE(started->wait());
  }
  auto seen = result->get_future();
  ASSERT_EQ(seen.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// Sends `text` a byte at a time, `gap` apart, until the server closes the connection or `bound`
// passes; returns how long the server let it go on, or nullopt when it never closed.
std::optional<std::chrono::milliseconds> dribbleUntilClosed(RawClient& c, std::string_view text,
                                                            std::chrono::milliseconds gap,
                                                            std::chrono::milliseconds bound) {
  auto begun = std::chrono::steady_clock::now();
  for (size_t i = 0; std::chrono::steady_clock::now() - begun < bound; ++i) {
    if (!c.send(text.substr(i % text.size(), 1)) || c.closedWithin(gap)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begun);
    }
  }
  return std::nullopt;
}

TEST(HttpServerTest, AHeadSentByteByByteIsCutAtTheHeaderTimeout) {
  HttpServerOptions options;
  options.headerTimeout = 300ms;
  options.idleTimeout = 60s;
  TestServer ts(echoRouter(), options);
  // Each byte comes well inside the time-out; the head as a whole never ends.
  const std::string endless = "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  for (bool keptAlive : {false, true}) {
    SCOPED_TRACE(keptAlive ? "second request of a kept-alive connection" : "first request");
    RawClient c(ts.port());
    if (keptAlive) {
      ASSERT_TRUE(c.send(get("/health")));
      auto r = c.readReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok GET ");
    }
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: h\r\n"));
    auto cut = dribbleUntilClosed(c, endless, 20ms, 3s);
    ASSERT_TRUE(cut) << "the connection was held past the header time-out";
    EXPECT_LT(*cut, 1500ms);
    EXPECT_TRUE(c.pending().empty()) << c.pending();
  }
}

// Every chunk boundary may fall between two reads; a body that is only its last chunk too.
TEST(HttpServerTest, AChunkedBodySentByteByByteIsReadWhole) {
  Router router;
  router.handle("/up", [](HttpRequest& req, HttpResponse& res) {
    auto body = req.readBodyUpTo(1 << 20);
    if (!body.ok()) return res.sendText(400, body.message());
    res.send(200, "[" + *body + "]");
  });
  TestServer ts(std::move(router));
  const struct {
    std::string chunks, body;
  } cases[] = {
      {"0\r\n\r\n", ""},
      {"5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\nX-Trailer: t\r\n\r\n", "hello!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    RawClient client(ts.port());
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (char byte : c.chunks) {
      std::this_thread::sleep_for(2ms);
      ASSERT_TRUE(client.send(std::string(1, byte)));
    }
    auto r = client.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[" + c.body + "]");
  }
}

TEST(HttpServerTest, ABodyThatStopsIsCutAfterTheBodyTimeoutOneThatTricklesIsNot) {
  auto failures = std::make_shared<std::promise<std::string>>();
  Router router;
  router.handle("/up", [failures](HttpRequest& req, HttpResponse& res) {
    auto body = req.readBodyUpTo(1 << 20);
    if (!body.ok()) {
      failures->set_value(body.message());
      return res.sendText(400, body.message());
    }
    res.send(200, *body);
  });
  HttpServerOptions options;
  options.bodyTimeout = 250ms;
  TestServer ts(std::move(router), options);

  // Twenty bytes over a second, each well inside the time-out: served.
  RawClient trickle(ts.port());
  ASSERT_TRUE(trickle.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n"));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(trickle.send("b"));
  }
  auto served = trickle.readReply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, std::string(20, 'b'));

  // Six of a hundred bytes, then nothing: the read fails and the connection ends.
  RawClient stalled(ts.port());
  ASSERT_TRUE(stalled.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabcdef"));
  auto failure = failures->get_future();
  ASSERT_EQ(failure.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(failure.get(), "read body: Connection timed out");
  auto r = stalled.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(stalled.closedByPeer());
}

TEST(HttpServerTest, AReplyThePeerStopsReadingFailsAfterTheWriteTimeout) {
  auto outcome = std::make_shared<std::promise<std::chrono::milliseconds>>();
  Router router;
  router.handle("/flood", [outcome](HttpRequest&, HttpResponse& res) {
    const std::string piece(64 * 1024, 'x');
    // Bounded: far more than loopback buffers hold, far less than a test may take.
    for (int i = 0; i < 4096; ++i) {
      auto begun = std::chrono::steady_clock::now();
      if (!res.writeChunk(piece)) {
        outcome->set_value(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begun));
        return;
      }
    }
    outcome->set_value(0ms);
  });
  HttpServerOptions options;
  options.writeTimeout = 300ms;
  TestServer ts(std::move(router), options);
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/flood")));  // and never read
  auto stalled = outcome->get_future();
  ASSERT_EQ(stalled.wait_for(kPatience), std::future_status::ready);
  auto waited = stalled.get();
  EXPECT_GE(waited, 300ms) << "the write should have failed only once stalled";
  EXPECT_LT(waited, 2s);
}

TEST(HttpServerTest, AHandlerThatThrowsIsReportedAndEndsItsConnection) {
  auto reports = std::make_shared<std::promise<std::string>>();
  Router router;
  router.handle("/boom",
                [](HttpRequest&, HttpResponse&) { throw std::runtime_error("out of cheese"); });
  HttpServerOptions options;
  options.reportError = [reports](std::string_view message) {
    reports->set_value(std::string(message));
  };
  TestServer ts(std::move(router), options);
  RawClient c(ts.port());
  ASSERT_TRUE(c.send(get("/boom")));
  EXPECT_TRUE(c.closedByPeer());
  auto report = reports->get_future();
  ASSERT_EQ(report.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(report.get(), "http: handler for GET /boom from 127.0.0.1:" +
                              std::to_string(c.localPort()) + " failed: out of cheese");
}

// Opens `count` connections a little apart, so the server sees them in order.
std::vector<std::unique_ptr<RawClient>> connectInOrder(int port, int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    std::this_thread::sleep_for(30ms);
  }
  return clients;
}

TEST(HttpServerTest, AtTheCapTheConnectionWaitingLongestMakesRoom) {
  Router router = echoRouter();
  router.handle("/up", [](HttpRequest& req, HttpResponse& res) {
    auto body = req.readBodyUpTo(1 << 20);
    res.send(200, body.ok() ? *body : body.message());
  });
  HttpServerOptions options;
  options.maxConnections = 3;
  TestServer ts(std::move(router), options);
  auto held = connectInOrder(ts.port(), 2);
  // The oldest connection sends a byte of a body after the others connected: now the second one
  // has waited longest.
  held.push_back(std::make_unique<RawClient>(ts.port()));
  ASSERT_TRUE(held[0]->send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\na"));
  std::this_thread::sleep_for(30ms);

  RawClient fresh(ts.port());
  ASSERT_TRUE(fresh.send(get("/health")));
  auto r = fresh.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok GET ");
  EXPECT_TRUE(held[1]->closedByPeer());
  // The others are still served.
  ASSERT_TRUE(held[0]->send("bcdefghij"));
  auto body = held[0]->readReply();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "abcdefghij");
}

TEST(HttpServerTest, AtTheCapWithEveryConnectionBusyTheNewOneIsClosed) {
  auto release = std::make_shared<Signal>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.handle("/busy", [release, entered](HttpRequest&, HttpResponse& res) {
    ++*entered;
    release->wait();
    res.send(200, "done");
  });
  HttpServerOptions options;
  options.maxConnections = 2;
  TestServer ts(std::move(router), options);
  auto busy = connectInOrder(ts.port(), 2);
  for (auto& c : busy) ASSERT_TRUE(c->send(get("/busy")));
  for (int i = 0; i < 500 && *entered < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(*entered, 2);

  RawClient turnedAway(ts.port());
  EXPECT_TRUE(turnedAway.closedByPeer());
  release->notify();
  for (auto& c : busy) {
    auto r = c->readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
}

// The peer rule: only the named user's connections are served, others are closed unread; an
// owner that was found is nothing to report.
TEST(HttpServerTest, PeerRuleServesOnlyTheNamedUser) {
  for (bool mine : {true, false}) {
    SCOPED_TRACE(mine);
    auto reports = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    HttpServerOptions options;
    options.peerUid = mine ? ::geteuid() : ::geteuid() + 1;
    options.reportError = [reports, mu](std::string_view message) {
      std::lock_guard lock(*mu);
      reports->emplace_back(message);
    };
    TestServer ts(echoRouter(), options);
    RawClient c(ts.port());
    ASSERT_TRUE(c.send(get("/health")));
    if (mine) {
      auto r = c.readReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok GET ");
    } else {
      EXPECT_TRUE(c.closedByPeer());
    }
    // The owner was found both times: nothing to report.
    std::lock_guard lock(*mu);
    EXPECT_TRUE(reports->empty());
  }
}

TEST(HttpServerTest, AnotherUsersConnectionsAreClosedUnreadAndTakeNoPlace) {
  SKIP_WITHOUT_SECOND_USER();
  auto served = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.handle("/health", [served](HttpRequest&, HttpResponse& res) {
    ++*served;
    res.send(200, "ok");
  });
  HttpServerOptions options;
  options.peerUid = ::geteuid();
  options.maxConnections = 2;
  TestServer ts(std::move(router), options);
  // The user's own idle connection is older than every one of theirs, so the cap would close it
  // first if theirs counted.
  RawClient own(ts.port());
  std::this_thread::sleep_for(30ms);
  const sockaddr_storage server = *socketAddress("127.0.0.1", ts.port());
  std::vector<std::unique_ptr<RawClient>> theirs;
  for (int i = 0; i < 4; ++i) {
    auto made = testing::connectedAs(testing::kOtherUid, server);
    ASSERT_TRUE(made.ok()) << made.message();
    theirs.push_back(std::make_unique<RawClient>(std::move(*made)));
    ASSERT_TRUE(theirs.back()->send(get("/health")));
  }
  for (auto& c : theirs) EXPECT_TRUE(c->closedByPeer());
  EXPECT_EQ(*served, 0);
  ASSERT_TRUE(own.send(get("/health")));
  auto r = own.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(*served, 1);
}

TEST(HttpServerTest, ServeConnectionAppliesThePeerRule) {
  for (bool mine : {true, false}) {
    SCOPED_TRACE(mine);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string request = "GET /who HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fds[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fds[1], SHUT_WR);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    auto called = std::make_shared<bool>(false);
    Router router;
    router.handle("/who", [called](HttpRequest&, HttpResponse& response) {
      *called = true;
      response.send(200, "me");
    });
    HttpServerOptions options;
    options.peerUid = mine ? ::geteuid() : ::geteuid() + 1;
    serveConnection(fds[0], "peer:1", router, options);
    std::string replies;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) replies.append(buffer, n);
    ::close(fds[1]);
    EXPECT_EQ(*called, mine);
    if (mine) {
      EXPECT_TRUE(replies.ends_with("\r\n\r\nme")) << replies;
    } else {
      EXPECT_EQ(replies, "");
    }
  }
}

TEST(HttpServerTest, ServeAfterCloseNowReturnsOk) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  HttpServer server(std::move(*listener), Router());
  server.closeNow();
  EXPECT_TRUE(server.serve().ok());
}

// Whether 127.0.0.1:port can be bound: false while a listener on it is still open.
bool portFree(int port) { return Listener::bind("127.0.0.1", port).ok(); }

TEST(HttpServerTest, ClosesItsListenerOnEveryPath) {
  const auto serveUntil = [](HttpServer& server, const std::function<void()>& stop) {
    std::thread serving([&server] { EXPECT_TRUE(server.serve().ok()); });
    stop();
    serving.join();
  };
  struct Case {
    std::string name;
    std::function<void(HttpServer&)> stop;  // null: the server is only destroyed
  };
  const std::vector<Case> cases = {
      {"destroyed, never served", nullptr},
      {"closeNow, never served", [](HttpServer& server) { server.closeNow(); }},
      {"shutdown, never served",
       [](HttpServer& server) { server.shutdown(std::chrono::steady_clock::now()); }},
      {"serve after closeNow",
       [](HttpServer& server) {
         server.closeNow();
         EXPECT_TRUE(server.serve().ok());
       }},
      {"serve ended by closeNow",
       [&](HttpServer& server) { serveUntil(server, [&server] { server.closeNow(); }); }},
      {"serve ended by shutdown",
       [&](HttpServer& server) {
         serveUntil(server, [&server] { server.shutdown(std::chrono::steady_clock::now()); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    const int port = listener->port();
    {
      HttpServer server(std::move(*listener), Router());
      EXPECT_FALSE(portFree(port));
      if (c.stop) {
        c.stop(server);
        EXPECT_TRUE(portFree(port));
      }
    }
    EXPECT_TRUE(portFree(port));
  }
}

TEST(ListenerTest, BindErrors) {
  auto first = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_GT(first->port(), 0);
  auto second = Listener::bind("127.0.0.1", first->port());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "listen tcp 127.0.0.1:" + std::to_string(first->port()) +
                                  ": bind: Address already in use");
  auto nowhere = Listener::bind("192.0.2.1", 0);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.message(), "listen tcp 192.0.2.1:0: bind: Cannot assign requested address");
}

TEST(ListenerTest, MoveTransfersTheSocket) {
  auto bound = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  int fd = bound->fd();
  Listener moved = std::move(*bound);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(bound->fd(), -1);
  Listener other;
  other = std::move(moved);
  EXPECT_EQ(other.fd(), fd);
  EXPECT_EQ(moved.port(), 0);
}

TEST(ListenerTest, ClosesItsSocketOnceWhenDestroyedOrReplaced) {
  int port = 0;
  {
    auto bound = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    port = bound->port();
    EXPECT_FALSE(portFree(port));
  }
  EXPECT_TRUE(portFree(port));

  auto first = Listener::bind("127.0.0.1", 0);
  auto second = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  const int firstPort = first->port();
  const int secondPort = second->port();
  Listener held;
  {
    Listener moved = std::move(*first);
    held = std::move(moved);
  }  // the moved-from listeners are gone: the socket stays open in `held`
  EXPECT_FALSE(portFree(firstPort));
  held = std::move(*second);
  EXPECT_TRUE(portFree(firstPort));
  EXPECT_FALSE(portFree(secondPort));
}

}  // namespace
}  // namespace quillon
