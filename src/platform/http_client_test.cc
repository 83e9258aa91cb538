#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/env.h"
#include "support/http_stream.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using quillon::testing::readToEnd;

// An upper bound for waits on the fake servers, never reached when the code works.
constexpr auto kTestBound = 10s;

struct Request {
  std::string method, target, version;
  HttpHeaders headers;
  std::string body;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reply(int status, std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Canned\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

// Reads one request (Content-Length bodies only); false when the peer is gone.
bool readRequest(int fd, std::string& buffer, Request& out) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[8192];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  out = Request();
  std::string head = buffer.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  size_t second = line.rfind(' ');
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, second - first - 1);
  out.version = line.substr(second + 1);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string field =
        head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.headers.emplace_back(field.substr(0, colon), value);
  }
  size_t length = 0;
  if (std::string text = headerValue(out.headers, "Content-Length"); !text.empty()) {
    length = std::stoul(text);
  }
  buffer.erase(0, end + 4);
  while (buffer.size() < length) {
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  out.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

class FakeServer;
// Answers one request on `fd`; true keeps the connection open for the next request.
using Handler = std::function<bool(FakeServer& server, int fd, const Request& request)>;

// A small HTTP/1.1 server over raw sockets, one thread per connection, recording what it saw.
class FakeServer {
 public:
  explicit FakeServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t length = sizeof addr;
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             listen(listener_, 64) == 0 &&
             getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    port_ = ntohs(addr.sin_port);
    if (bound_) acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    shutdown(listener_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    for (auto& thread : threads_) thread.join();
    for (int fd : fds_) close(fd);
    close(listener_);
  }

  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Lets handlers waiting in waitRelease() go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // For handlers: blocks until release(); false when the server stops first.
  bool waitRelease() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_ || stopping_; });
    return !stopping_;
  }
  // For handlers: a stalled peer, until the server stops.
  void waitStop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_; });
  }
  // For handlers: tells the test that something happened.
  void note(const std::string& event) {
    std::lock_guard lock(mutex_);
    notes_.insert(event);
    changed_.notify_all();
  }
  bool waitNote(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTestBound, [&] { return notes_.count(event) > 0; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      fds_.push_back(fd);
      ++connections_;
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    Request request;
    while (readRequest(fd, buffer, request)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (!handler_(*this, fd, request)) break;
    }
    shutdown(fd, SHUT_RDWR);  // closed by the destructor, so no fd number is reused meanwhile
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;             // guarded by mutex_
  bool released_ = false;             // guarded by mutex_
  std::vector<int> fds_;              // guarded by mutex_
  std::vector<std::thread> threads_;  // written by the accept thread only
  std::vector<Request> requests_;     // guarded by mutex_
  std::set<std::string> notes_;       // guarded by mutex_
  int connections_ = 0;               // guarded by mutex_
};

// Answers every request with 200 and "hello <target>".
bool hello(FakeServer&, int fd, const Request& request) {
  return sendAll(fd, reply(200, "hello " + request.target, "X-Test: yes\r\n"));
}

// "/hop/N" redirects to "/hop/N+1" until N reaches `last`, which answers 200.
Handler redirectChain(int last) {
  return [last](FakeServer&, int fd, const Request& request) {
    int hop = std::stoi(request.target.substr(std::string("/hop/").size()));
    if (hop >= last)
      return sendAll(fd, reply(200, "end", "X-Hop: " + std::to_string(hop) + "\r\n"));
    return sendAll(fd, reply(302, "", "Location: /hop/" + std::to_string(hop + 1) + "\r\n"));
  };
}

// A forward proxy that alone knows the host "upstream.test": it sends such requests on to the
// upstream server on loopback and relays the reply.
Handler forwardingProxy(int upstreamPort) {
  return [upstreamPort](FakeServer&, int fd, const Request& request) {
    const std::string origin = "http://upstream.test";
    if (!request.target.starts_with(origin)) return sendAll(fd, reply(502, "unknown host"));
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstreamPort));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(upstream);
      return sendAll(fd, reply(502, "upstream down"));
    }
    sendAll(upstream, request.method + " " + request.target.substr(origin.size()) +
                          " HTTP/1.1\r\nHost: upstream.test\r\nConnection: close\r\n\r\n");
    char chunk[8192];
    ssize_t n;
    while ((n = recv(upstream, chunk, sizeof chunk, 0)) > 0) {
      sendAll(fd, std::string_view(chunk, static_cast<size_t>(n)));
    }
    close(upstream);
    return false;
  };
}

std::string proxyAddress(const FakeServer& proxy) {
  return "http://127.0.0.1:" + std::to_string(proxy.port());
}

TEST(HeaderValue, FindsTheFirstValueIgnoringCase) {
  const HttpHeaders headers = {{"Content-Type", "audio/mpeg"}, {"X-Two", "a"}, {"x-two", "b"}};
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Type", "audio/mpeg"},
      {"content-type", "audio/mpeg"},
      {"X-TWO", "a"},
      {"Missing", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(headerValue(headers, name), expected);
}

TEST(HttpCall, ReturnsStatusHeadersAndBody) {
  FakeServer server(hello);
  HttpCall call;
  call.url = server.url("/greet?x=1");
  call.headers = {{"User-Agent", "Quillon-Direct-Agent/30.0.0"}, {"Accept", "application/json"}};
  Result<HttpReply> reply = httpCall(call);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello /greet?x=1");
  EXPECT_EQ(reply->bodyBytes, 16u);
  EXPECT_EQ(headerValue(reply->headers, "X-Test"), "yes");
  EXPECT_EQ(reply->finalUrl, server.url("/greet?x=1"));

  std::vector<Request> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(headerValue(seen[0].headers, "User-Agent"), "Quillon-Direct-Agent/30.0.0");
  EXPECT_EQ(headerValue(seen[0].headers, "Accept"), "application/json");
  EXPECT_EQ(headerValue(seen[0].headers, "Content-Length"), "");
}

TEST(HttpCall, SendsBodiesWithTheirLengthAndWithoutWaitingForContinue) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    HttpHeaders headers;
    std::string contentLength, contentType;
  };
  const std::string large(1536 * 1024, 'x');  // big enough for libcurl to want 100-continue
  const Case cases[] = {
      {"POST", "{\"a\":1}", {{"Content-Type", "application/json"}}, "7", "application/json"},
      {"POST", std::nullopt, {}, "0", ""},
      {"POST", large, {}, std::to_string(large.size()), ""},
      {"PUT", "abc", {}, "3", ""},
      {"DELETE", std::nullopt, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentLength);
    FakeServer server(hello);
    HttpCall call;
    call.method = c.method;
    call.url = server.url("/in");
    call.body = c.body;
    call.headers = c.headers;
    Result<HttpReply> reply = httpCall(call);
    ASSERT_TRUE(reply.ok()) << reply.message();
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    EXPECT_EQ(headerValue(seen[0].headers, "Content-Length"), c.contentLength);
    EXPECT_EQ(headerValue(seen[0].headers, "Content-Type"), c.contentType);
    EXPECT_EQ(headerValue(seen[0].headers, "Expect"), "");
  }
}

TEST(HttpCall, SendsARepeatedBlockAsTheBody) {
  const std::string block = "abc";
  const struct {
    uint64_t bytes;
    std::string body;
  } cases[] = {{0, ""}, {2, "ab"}, {3, "abc"}, {10, "abcabcabca"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    FakeServer server(hello);
    HttpCall call;
    call.method = "POST";
    call.url = server.url("/up");
    call.body = "ignored";
    call.repeatedBlock = &block;
    call.repeatedBodyBytes = c.bytes;
    Result<HttpReply> reply = httpCall(call);
    ASSERT_TRUE(reply.ok()) << reply.message();
    std::vector<Request> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(headerValue(seen[0].headers, "Content-Length"), std::to_string(c.bytes));
  }
  // A large one, across many of libcurl's reads.
  const std::string random = "0123456789abcdefghijklmnopqrstuvwxyz";
  FakeServer server(hello);
  HttpCall call;
  call.method = "POST";
  call.url = server.url("/up");
  call.repeatedBlock = &random;
  call.repeatedBodyBytes = 1'000'003;
  ASSERT_TRUE(httpCall(call).ok());
  const std::string body = server.requests().at(0).body;
  ASSERT_EQ(body.size(), 1'000'003u);
  for (size_t i : {size_t{0}, size_t{35}, size_t{36}, size_t{65535}, size_t{1'000'002}}) {
    EXPECT_EQ(body[i], random[i % random.size()]) << i;
  }
}

// The moments a caller times a transfer by: the reply's header after the server's pause, the
// body's first bytes before the server sends the rest after a pause, its last bytes after that.
// (Bounds are taken from when the server sent, since a busy client may take any piece late.)
TEST(HttpCall, ReportsTheMomentsOfTheExchange) {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> sendingLast{0};
  FakeServer server([&](FakeServer&, int fd, const Request&) {
    std::this_thread::sleep_for(150ms);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
    std::this_thread::sleep_for(150ms);
    sendingLast = Clock::now().time_since_epoch().count();
    sendAll(fd, "+last");
    return false;
  });
  HttpCall call;
  call.url = server.url("/timed");
  const auto before = std::chrono::steady_clock::now();
  Result<HttpReply> reply = httpCall(call);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->body, "first+last");
  const HttpTiming& t = reply->timing;
  EXPECT_LE(before, t.requestSent);
  EXPECT_GE(t.replyStarted - t.requestSent, 150ms);
  EXPECT_LE(t.replyStarted, t.bodyStarted);
  EXPECT_EQ(t.firstBodyBytes, 5u);
  EXPECT_LT(t.bodyStarted.time_since_epoch().count(), sendingLast.load());
  EXPECT_GE(t.bodyEnded.time_since_epoch().count(), sendingLast.load());
  EXPECT_LE(t.bodyEnded, after);
}

TEST(HttpCall, DeadlineEndsAStalledCall) {
  FakeServer server([](FakeServer& self, int, const Request&) {
    self.waitStop();
    return false;
  });
  HttpCall call;
  call.url = server.url("/stall");
  call.timeout = 200ms;
  Result<HttpReply> reply = httpCall(call);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.message().starts_with("Timeout was reached: Operation timed out after "))
      << reply.message();
}

TEST(HttpCall, ReplyCapCutsTheBodyWithoutError) {
  const std::string body(100000, 'b');
  FakeServer server(
      [&body](FakeServer&, int fd, const Request&) { return sendAll(fd, reply(200, body)); });
  struct Case {
    size_t maxBody;
    bool keepBody;
    size_t kept;
    uint64_t counted;
  };
  const Case cases[] = {
      {0, true, 0, 0},
      {10, true, 10, 10},
      {65536, true, 65536, 65536},
      {100000, true, 100000, 100000},
      {500000, true, 100000, 100000},
      {10, false, 0, 10},
      {500000, false, 0, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxBody) + (c.keepBody ? " kept" : " counted"));
    HttpCall call;
    call.url = server.url("/big");
    call.maxBody = c.maxBody;
    call.keepBody = c.keepBody;
    Result<HttpReply> reply = httpCall(call);
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body.substr(0, c.kept));
    EXPECT_EQ(reply->bodyBytes, c.counted);
  }
}

// Only redirects within the call's origin are followed; one elsewhere is the reply, with its
// target, and the other server is not even connected to.
TEST(HttpCall, SameOriginRedirectsOnly) {
  FakeServer other(hello);
  const std::string elsewhere = other.url("/there");
  FakeServer server([&elsewhere](FakeServer& self, int fd, const Request& request) {
    if (request.target == "/away") {
      return sendAll(fd, reply(307, "", "Location: " + elsewhere + "\r\n"));
    }
    if (request.target == "/near") return sendAll(fd, reply(302, "", "Location: /away\r\n"));
    return hello(self, fd, request);
  });
  HttpCall call;
  call.timeout = std::chrono::seconds(5);
  call.sameOriginRedirects = true;
  for (const char* start : {"/near", "/hop"}) {
    SCOPED_TRACE(start);
    call.url = server.url(start);
    Result<HttpReply> got = httpCall(call);
    ASSERT_TRUE(got.ok()) << got.message();
    if (std::string(start) == "/hop") {
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "hello /hop");
      EXPECT_EQ(got->redirectUrl, "");
      continue;
    }
    EXPECT_EQ(got->status, 307);
    EXPECT_EQ(got->finalUrl, server.url("/away"));
    EXPECT_EQ(got->redirectUrl, elsewhere);
    EXPECT_EQ(headerValue(got->headers, "Location"), elsewhere);
  }
  EXPECT_EQ(other.connections(), 0);
}

TEST(HttpCall, FollowsAtMostTenRedirects) {
  struct Case {
    int last;
    bool follow;
    long status;
    std::string finalPath;
    std::string error;
    std::string header, value;  // one header of the reply
  };
  const Case cases[] = {
      {10, true, 200, "/hop/10", "", "X-Hop", "10"},
      {11, true, 0, "", "Number of redirects hit maximum amount: Maximum (10) redirects followed",
       "", ""},
      {5, false, 302, "/hop/0", "", "Location", "/hop/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    FakeServer server(redirectChain(c.last));
    HttpCall call;
    call.url = server.url("/hop/0");
    call.followRedirects = c.follow;
    Result<HttpReply> reply = httpCall(call);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.message(), c.error);
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->finalUrl, server.url(c.finalPath));
    EXPECT_EQ(headerValue(reply->headers, c.header), c.value);
  }
}

TEST(HttpCall, ReusesTheConnectionForLaterCalls) {
  FakeServer server(hello);
  for (int i = 0; i < 3; ++i) {
    HttpCall call;
    call.url = server.url("/again");
    Result<HttpReply> reply = httpCall(call);
    ASSERT_TRUE(reply.ok()) << reply.message();
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpCall, ServesConcurrentCallers) {
  FakeServer server(hello);
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        HttpCall call;
        call.url = server.url("/t" + std::to_string(t) + "/" + std::to_string(i));
        Result<HttpReply> reply = httpCall(call);
        if (reply.ok() && reply->body == "hello /t" + std::to_string(t) + "/" + std::to_string(i)) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST(HttpCall, RefusesBadRequestsWithAClearError) {
  int closedPort;
  {
    FakeServer gone(hello);
    closedPort = gone.port();
  }
  struct Case {
    std::string method, url;
    HttpHeaders headers;
    std::string error;  // a prefix of the message
  };
  const Case cases[] = {
      {"GET", "", {}, "URL using bad/illegal format or missing URL"},
      {"GET", "not a url", {}, "URL using bad/illegal format or missing URL"},
      {"GET", "ftp://127.0.0.1/file", {}, "Unsupported protocol"},
      {"GET", "file:///etc/hosts", {}, "Unsupported protocol"},
      {"GET",
       "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       {},
       "Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
           std::to_string(closedPort)},
      {"GET",
       "http://127.0.0.1/",
       {{"X-Bad", "a\r\nInjected: yes"}},
       "request header X-Bad: invalid characters"},
      {"GET", "http://127.0.0.1/", {{"Bad Name", "a"}}, "request header name: invalid characters"},
      {"GET /x HTTP/1.1\r\n",
       "http://127.0.0.1/",
       {},
       "HTTP method \"GET /x HTTP/1.1\r\n\": invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpCall call;
    call.method = c.method;
    call.url = c.url;
    call.headers = c.headers;
    Result<HttpReply> reply = httpCall(call);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.message().starts_with(c.error)) << reply.message();
  }
}

TEST(HttpCall, GoesThroughTheProxyFromTheEnvironment) {
  FakeServer upstream([](FakeServer&, int fd, const Request& request) {
    sendAll(fd, reply(200, "upstream saw " + request.target));
    return false;
  });
  FakeServer proxy(forwardingProxy(upstream.port()));
  testing::ScopedEnv env;
  testing::setProxyEnv(env, {{"http_proxy", proxyAddress(proxy)}});

  HttpCall call;
  call.url = "http://upstream.test/x?y=1";
  Result<HttpReply> reply = httpCall(call);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "upstream saw /x?y=1");
  std::vector<Request> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://upstream.test/x?y=1");
}

TEST(HttpCall, NeverProxiesLoopback) {
  FakeServer server(hello);
  FakeServer proxy(
      [](FakeServer&, int fd, const Request&) { return sendAll(fd, reply(502, "proxied")); });
  testing::ScopedEnv env;
  testing::setProxyEnv(env, {{"http_proxy", proxyAddress(proxy)}, {"no_proxy", "example.org"}});
  const std::string hosts[] = {"127.0.0.1", "localhost"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    HttpCall call;
    call.url = "http://" + host + ":" + std::to_string(server.port()) + "/direct";
    Result<HttpReply> reply = httpCall(call);
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(reply->body, "hello /direct");
  }
  EXPECT_EQ(proxy.requests().size(), 0u);
}

// public.test is 203.0.113.10, an address the test network puts on its loopback device.
TEST(HttpCall, KeepsTheEnvironmentsNoProxyList) {
  if (std::getenv("QUILLON_SANDBOX") == nullptr) GTEST_SKIP() << "needs tests/sandbox";
  FakeServer server(hello, "203.0.113.10");
  ASSERT_TRUE(server.bound());
  FakeServer proxy(
      [](FakeServer&, int fd, const Request&) { return sendAll(fd, reply(502, "proxied")); });
  struct Case {
    const char* host;
    const char* variable;
    const char* list;
  };
  const Case cases[] = {
      {"public.test", "no_proxy", "example.org, .public.test"},
      {"public.test", "NO_PROXY", "public.test"},
      {"public.test", "no_proxy", "*"},
      {"203.0.113.10", "no_proxy", "example.org,203.0.113.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.list);
    testing::ScopedEnv env;
    testing::setProxyEnv(env, {{"http_proxy", proxyAddress(proxy)}, {c.variable, c.list}});
    HttpCall call;
    call.url = "http://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/direct";
    Result<HttpReply> reply = httpCall(call);
    ASSERT_TRUE(reply.ok()) << reply.message();
    EXPECT_EQ(reply->body, "hello /direct");
  }
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST(HttpStream, ReadsASlowUpstreamAsItArrives) {
  FakeServer server([](FakeServer& self, int fd, const Request&) {
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nfirst\r\n");
    if (!self.waitRelease()) return false;
    sendAll(fd, "6\r\nsecond\r\n0\r\n\r\n");
    return true;
  });
  HttpStreamOptions options;
  options.url = server.url("/live");
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(headerValue((*stream)->headers(), "Content-Type"), "audio/mpeg");
  EXPECT_EQ((*stream)->finalUrl(), server.url("/live"));

  // The upstream holds the rest back until the first piece has been read.
  std::string first;
  char buffer[64];
  while (first.size() < 5) {
    Result<size_t> n = (*stream)->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok()) << n.message();
    ASSERT_GT(*n, 0u);
    first.append(buffer, *n);
  }
  EXPECT_EQ(first, "first");
  server.release();
  Result<std::string> rest = readToEnd(**stream);
  ASSERT_TRUE(rest.ok()) << rest.message();
  EXPECT_EQ(*rest, "second");
  Result<size_t> end = (*stream)->read(buffer, sizeof buffer);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

// Pieces smaller than libcurl's deliveries, as large as them, and larger.
TEST(HttpStream, DeliversALargeBodyWhateverTheReadersPiece) {
  std::string body;
  for (int i = 0; body.size() < 1024 * 1024; ++i) body += std::to_string(i) + ",";
  FakeServer server(
      [&body](FakeServer&, int fd, const Request&) { return sendAll(fd, reply(200, body)); });
  for (size_t piece : {size_t{1000}, size_t{16384}, size_t{65536}}) {
    SCOPED_TRACE(piece);
    HttpStreamOptions options;
    options.url = server.url("/big");
    Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
    ASSERT_TRUE(stream.ok()) << stream.message();
    Result<std::string> all = readToEnd(**stream, piece);
    ASSERT_TRUE(all.ok()) << all.message();
    EXPECT_EQ(all->size(), body.size());
    EXPECT_TRUE(*all == body);
  }
}

TEST(HttpStream, AbortEndsAReadThatWaits) {
  FakeServer server([](FakeServer& self, int fd, const Request&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    self.waitStop();
    return false;
  });
  bool armed = false;
  int polls = 0;
  HttpStreamOptions options;
  options.url = server.url("/live");
  // Answers true on the second poll after arming: the first comes before any wait, so the read
  // must have waited and polled again to end.
  options.abort = [&] { return armed && ++polls >= 2; };
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  char buffer[5];
  size_t got = 0;
  while (got < sizeof buffer) {
    Result<size_t> n = (*stream)->read(buffer + got, sizeof buffer - got);
    ASSERT_TRUE(n.ok()) << n.message();
    got += *n;
  }
  armed = true;
  Result<size_t> n = (*stream)->read(buffer, sizeof buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "aborted");
  EXPECT_EQ(polls, 2);
  // The failure stays.
  EXPECT_EQ((*stream)->read(buffer, sizeof buffer).message(), "aborted");
}

TEST(HttpStream, AbortEndsAnOpenThatWaitsForTheHeader) {
  FakeServer server([](FakeServer& self, int, const Request&) {
    self.waitStop();
    return false;
  });
  int polls = 0;
  HttpStreamOptions options;
  options.url = server.url("/silent");
  options.abort = [&] { return ++polls >= 3; };
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.message(), "aborted");
  EXPECT_EQ(polls, 3);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so connecting hangs.
TEST(HttpStream, ConnectTimeoutEndsAHangingConnect) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking: a filler beyond the queue hangs just like the connect under test.
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const std::string port = std::to_string(ntohs(addr.sin_port));
  HttpStreamOptions options;
  options.url = "http://127.0.0.1:" + port + "/";
  options.connectTimeout = 150ms;
  // Should the kernel accept the connection after all, the open ends at the header time-out and
  // the test fails on the message instead of hanging.
  options.headerTimeout = 2s;
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  for (int fd : fillers) close(fd);
  close(listener);
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(stream.message().starts_with(
      "Timeout was reached: Failed to connect to 127.0.0.1 port " + port + " after "))
      << stream.message();
}

TEST(HttpStream, HeaderTimeoutEndsASilentUpstream) {
  FakeServer server([](FakeServer& self, int, const Request&) {
    self.waitStop();
    return false;
  });
  HttpStreamOptions options;
  options.url = server.url("/silent");
  options.connectTimeout = 5s;
  options.headerTimeout = 100ms;
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.message(), "Timeout was reached: no reply header within 100 ms");
  // The fake records the request on its own threads, which may run later than the client.
  for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpStream, SendsTheHeadersOverHttp11) {
  FakeServer server(hello);
  HttpStreamOptions options;
  options.url = server.url("/s");
  options.headers = {
      {"User-Agent", "Quillon/30.0.0"}, {"Icy-MetaData", "0"}, {"Accept", "audio/*,*/*;q=0.8"}};
  options.tcpKeepAliveSeconds = 30;
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  std::vector<Request> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_EQ(headerValue(seen[0].headers, "User-Agent"), "Quillon/30.0.0");
  EXPECT_EQ(headerValue(seen[0].headers, "Icy-MetaData"), "0");
  EXPECT_EQ(headerValue(seen[0].headers, "Accept"), "audio/*,*/*;q=0.8");
}

TEST(HttpStream, FollowsRedirectsTheCheckAllows) {
  FakeServer server(redirectChain(3));
  std::vector<std::pair<std::string, int>> asked;
  HttpStreamOptions options;
  options.url = server.url("/hop/0");
  options.headers = {{"Icy-MetaData", "0"}};
  options.maxRedirects = 7;
  options.redirectCheck = [&](const std::string& target, int requests) {
    asked.emplace_back(target, requests);
    return std::optional<std::string>();
  };
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(headerValue((*stream)->headers(), "X-Hop"), "3");
  EXPECT_EQ((*stream)->finalUrl(), server.url("/hop/3"));
  Result<std::string> body = readToEnd(**stream);
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(*body, "end");
  const std::vector<std::pair<std::string, int>> expected = {
      {server.url("/hop/1"), 1}, {server.url("/hop/2"), 2}, {server.url("/hop/3"), 3}};
  EXPECT_EQ(asked, expected);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(headerValue(request.headers, "Icy-MetaData"), "0") << request.target;
  }
}

TEST(HttpStream, RedirectRefusalsAndLimits) {
  using Check = std::function<std::optional<std::string>(const std::string&, int)>;
  // The radio opener's rules: at most 7 redirects, each target vetted.
  Check radioLimit = [](const std::string&, int requests) -> std::optional<std::string> {
    if (requests > 7) return "too many redirects";
    return std::nullopt;
  };
  Check radioVetting = [](const std::string& target, int) -> std::optional<std::string> {
    if (target.find("/hop/2") != std::string::npos) return "unsafe redirect";
    return std::nullopt;
  };
  struct Case {
    std::string name;
    int maxRedirects;
    Check check;
    std::string error;
    size_t requests;
  };
  const Case cases[] = {
      {"refused target", 7, radioVetting, "unsafe redirect", 2},
      {"the check's limit comes first", 7, radioLimit, "too many redirects", 8},
      {"own limit", 2, nullptr,
       "Number of redirects hit maximum amount: Maximum (2) redirects followed", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(redirectChain(100));
    HttpStreamOptions options;
    options.url = server.url("/hop/0");
    options.maxRedirects = c.maxRedirects;
    options.redirectCheck = c.check;
    Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.message(), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(HttpStream, WithoutRedirectsTheRedirectIsTheReply) {
  FakeServer server(redirectChain(5));
  HttpStreamOptions options;
  options.url = server.url("/hop/0");
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  EXPECT_EQ((*stream)->status(), 302);
  EXPECT_EQ(headerValue((*stream)->headers(), "Location"), "/hop/1");
  EXPECT_EQ((*stream)->finalUrl(), server.url("/hop/0"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpStream, OnlyHttpAndHttps) {
  FakeServer server([](FakeServer&, int fd, const Request&) {
    return sendAll(fd, reply(302, "", "Location: ftp://127.0.0.1/file\r\n"));
  });
  const std::string urls[] = {"ftp://127.0.0.1/file", server.url("/to-ftp")};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    HttpStreamOptions options;
    options.url = url;
    options.maxRedirects = 7;
    Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.message(),
              "Unsupported protocol: Protocol \"ftp\" not supported or disabled in libcurl");
  }
}

TEST(HttpStream, AddressCheckRefusesTheConnection) {
  FakeServer server(hello);
  std::vector<std::string> seen;
  HttpStreamOptions options;
  options.url = server.url("/private");
  options.addressCheck = [&](const sockaddr* address, socklen_t length) {
    char text[INET_ADDRSTRLEN] = "";
    EXPECT_EQ(address->sa_family, AF_INET);
    EXPECT_EQ(length, sizeof(sockaddr_in));
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    seen.push_back(std::string(text) + ":" + std::to_string(ntohs(v4->sin_port)));
    return false;
  };
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.message(),
            "Couldn't connect to server: the address check refused 127.0.0.1 port " +
                std::to_string(server.port()));
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(server.connections(), 0);
}

// A redirect to another server needs a new connection, which the check sees too.
TEST(HttpStream, AddressCheckRunsForTheRedirectTarget) {
  FakeServer target(hello);
  std::string location = target.url("/moved");
  FakeServer server([&location](FakeServer&, int fd, const Request&) {
    return sendAll(fd, reply(302, "", "Location: " + location + "\r\n"));
  });
  int checked = 0;
  HttpStreamOptions options;
  options.url = server.url("/old");
  options.maxRedirects = 7;
  options.addressCheck = [&](const sockaddr*, socklen_t) { return ++checked < 2; };
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.message(),
            "Couldn't connect to server: the address check refused 127.0.0.1 port " +
                std::to_string(target.port()));
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(target.connections(), 0);
}

// Streams keep no connection for later ones: each connects anew, under its own check.
TEST(HttpStream, LaterStreamsOpenTheirOwnConnections) {
  FakeServer server(hello);
  int checked = 0;
  for (int i = 0; i < 3; ++i) {
    HttpStreamOptions options;
    options.url = server.url("/again");
    options.addressCheck = [&](const sockaddr*, socklen_t) { return ++checked > 0; };
    Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
    ASSERT_TRUE(stream.ok()) << stream.message();
    Result<std::string> body = readToEnd(**stream);
    ASSERT_TRUE(body.ok()) << body.message();
  }
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpStream, ProxyFromTheEnvironmentIsExemptFromTheAddressCheck) {
  FakeServer upstream([](FakeServer&, int fd, const Request& request) {
    sendAll(fd, reply(200, "upstream saw " + request.target));
    return false;
  });
  FakeServer proxy(forwardingProxy(upstream.port()));
  testing::ScopedEnv env;
  testing::setProxyEnv(env, {{"http_proxy", proxyAddress(proxy)}});
  int checked = 0;
  auto refuseAll = [&](const sockaddr*, socklen_t) {
    ++checked;
    return false;
  };

  HttpStreamOptions options;
  options.url = "http://upstream.test/x";
  options.addressCheck = refuseAll;
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  Result<std::string> body = readToEnd(**stream);
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(*body, "upstream saw /x");
  EXPECT_EQ(checked, 0);
  std::vector<Request> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://upstream.test/x");

  // Loopback bypasses the proxy, so the check applies again.
  options.url = upstream.url("/direct");
  stream = HttpStream::open(options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpStream, RequestsTheParsedUrlItWasGiven) {
  FakeServer server(hello);
  std::optional<Url> parsed;
  {
    Result<Url> url = Url::parse("http://0x7f000001:" + std::to_string(server.port()) + "/p");
    ASSERT_TRUE(url.ok()) << url.message();
    parsed.emplace(std::move(*url));
  }
  HttpStreamOptions options;
  options.url = "http://unused.invalid/";
  options.parsedUrl = &*parsed;
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  parsed.reset();  // needed only until open() returns
  EXPECT_EQ((*stream)->finalUrl(), server.url("/p"));
  Result<std::string> body = readToEnd(**stream);
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(*body, "hello /p");
}

TEST(HttpStream, ReportsABadAddress) {
  HttpStreamOptions options;
  options.url = "http://a@b@c/";
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.message(), "parse URL: Bad hostname");
}

TEST(HttpStream, DestroyingTheStreamClosesTheConnection) {
  FakeServer server([](FakeServer& self, int fd, const Request&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
    while (sendAll(fd, chunk)) {
    }
    self.note("closed");
    return false;
  });
  HttpStreamOptions options;
  options.url = server.url("/endless");
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  char buffer[100];
  Result<size_t> n = (*stream)->read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.message();
  stream->reset();
  EXPECT_TRUE(server.waitNote("closed"));
}

TEST(HttpStream, FailsAtOnceWithoutAFinalStatus) {
  struct Case {
    std::string name;
    std::string upstreamReply;  // sent whole, then the connection is closed
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an upgrade nobody asked for", "HTTP/1.1 101 X\r\n\r\n" + reply(200, "after"),
       "HTTP stream: unexpected 101 reply (no upgrade was asked for)"},
      {"an informational reply, then the end", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       "Server returned nothing (no headers, no data): Empty reply from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](FakeServer&, int fd, const Request&) {
      sendAll(fd, c.upstreamReply);
      return false;
    });
    HttpStreamOptions options;
    options.url = server.url("/s");
    options.connectTimeout = 5s;
    options.headerTimeout = 15s;
    auto begun = std::chrono::steady_clock::now();
    Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.message(), c.error);
    // Far inside the header time-out: the ended transfer is noticed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  }
}

TEST(HttpStream, InformationalRepliesBeforeTheFinalOneAreSkipped) {
  FakeServer server([](FakeServer&, int fd, const Request&) {
    sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                    reply(200, "final", "X-Final: yes\r\n"));
    return false;
  });
  HttpStreamOptions options;
  options.url = server.url("/s");
  Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
  ASSERT_TRUE(stream.ok()) << stream.message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(headerValue((*stream)->headers(), "X-Final"), "yes");
  char buf[64];
  Result<size_t> n = (*stream)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "final");
}

}  // namespace
}  // namespace quillon
