#include "radio/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/url.h"
#include "process/settings.h"
#include "radio/guard.h"
#include "radio/routes.h"
#include "radio/special_registry.h"
#include "support/local_server.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace quillon {
namespace {

using std::chrono::system_clock;
using testing::kEventWait;
using testing::kPublicHost;
using testing::LocalServer;
using testing::Signal;

// Bytes of every value, so that any change on the way shows.
std::string audioBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return out;
}

// The bridge's radio routes on 127.0.0.1 and a fake radio server on the stand-in public address.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_OUTSIDE_SANDBOX();
    Router upstream;
    upstream.fallback(
        [this](HttpRequest& request, HttpResponse& response) { serveUpstream(request, response); });
    upstream_ = std::make_unique<LocalServer>(std::move(upstream), kPublicHost);
    Router bridge;
    registerRadioHandlers(bridge);
    bridge_ = std::make_unique<LocalServer>(std::move(bridge), "127.0.0.1");
  }
  void TearDown() override {
    setTicketClock({});
    settings().resolveHost = resolveAddresses;
  }

  void serveUpstream(HttpRequest& request, HttpResponse& response) {
    const std::string& path = request.path();
    if (path == "/audio.mp3") {
      response.setHeader("Content-Type", "audio/mpeg");
      response.setHeader("Set-Cookie", "upstream=1");
      response.setHeader("Icy-Name", "Upstream FM");
      response.setHeader("Access-Control-Allow-Credentials", "true");
      response.send(200, audioBytes(100000));
    } else if (path.rfind("/t/", 0) == 0) {
      std::string type = queryValue(request.rawQuery(), "type");
      if (!type.empty()) response.setHeader("Content-Type", type);
      response.send(200, "typed");
    } else if (path == "/paced") {
      if (!response.writeChunk("one") || !gate1_.wait()) return;
      if (!response.writeChunk("two") || !gate2_.wait()) return;
      response.writeChunk("three");
    } else if (path == "/silent") {
      response.setHeader("Content-Type", "audio/mpeg");
      if (!response.writeChunk("hello")) return;
      auto until = std::chrono::steady_clock::now() + kEventWait;
      while (!response.clientGone() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (response.clientGone()) upstreamGone_.notify();
    } else {
      response.sendText(404, "not here");
    }
  }

  HttpReply call(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt) {
    HttpCall c;
    c.method = method;
    c.url = bridge_->url(path);
    c.body = std::move(body);
    c.timeout = kEventWait;
    Result<HttpReply> reply = httpCall(c);
    EXPECT_TRUE(reply.ok()) << reply.message();
    return reply.ok() ? *reply : HttpReply{};
  }

  // A ticket for `url`; empty (and a failure) when refused.
  std::string ticketFor(const std::string& url) {
    HttpReply reply = call("POST", "/radio/ticket", encodeJSON(Json{{"url", url}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    Result<Json> body = parseJSON(reply.body);
    if (reply.status != 200 || !body.ok()) return "";
    return body->value("ticket", "");
  }

  HttpReply stream(const std::string& ticket) {
    return call("GET", "/radio/stream?ticket=" + ticket);
  }

  // The relay as a pull stream, for reading piece by piece or leaving early.
  std::unique_ptr<HttpStream> openRelay(const std::string& ticket) {
    HttpStreamOptions options;
    options.url = bridge_->url("/radio/stream?ticket=" + ticket);
    auto until = std::chrono::steady_clock::now() + kEventWait;
    options.abort = [until] { return std::chrono::steady_clock::now() > until; };
    Result<std::unique_ptr<HttpStream>> opened = HttpStream::open(options);
    EXPECT_TRUE(opened.ok()) << opened.message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // Reads exactly n bytes (fewer only when the stream ends or fails).
  static std::string readExactly(HttpStream& s, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      Result<size_t> r = s.read(out.data() + got, n - got);
      if (!r.ok() || *r == 0) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }

  Signal gate1_, gate2_, upstreamGone_;
  // Last: the upstream's handler uses the signals above.
  std::unique_ptr<LocalServer> upstream_;
  std::unique_ptr<LocalServer> bridge_;
};

TEST_F(RelayTest, TicketRefusals) {
  const std::string pad(kTicketBodyLimit + 8, ' ');
  const std::string refused[] = {
      "",
      "not json",
      "{}",
      "null",
      "{\"url\": 5}",
      "[\"http://radio.test/\"]",
      "{\"url\": \"http://127.0.0.1/\"}",
      "{\"url\": \"http://localhost/\"}",
      "{\"url\": \"http://10.1.2.3/\"}",
      "{\"url\": \"http://private.test/\"}",
      "{\"url\": \"http://mixed.test/\"}",
      "{\"url\": \"ftp://radio.test/\"}",
      "{\"url\": \"http://nowhere.invalid/\"}",
      "{\"url\": \"http://[::1]/\"}",
      // The object only closes past the bytes that are read.
      "{\"url\": \"http://radio.test/\"," + pad + "}",
  };
  for (const std::string& body : refused) {
    HttpReply reply = call("POST", "/radio/ticket", body);
    EXPECT_EQ(reply.status, 400) << body.substr(0, 60);
    EXPECT_EQ(reply.body, "{\"error\":\"unsafe_stream_url\"}\n") << body.substr(0, 60);
  }
}

TEST_F(RelayTest, TicketIssued) {
  for (const std::string& body :
       {std::string("{\"url\": \"http://radio.test/live\", \"other\": [1, 2]}"),
        std::string("{\"URL\": \"https://radio6.test/\"} and what follows")}) {
    HttpReply reply = call("POST", "/radio/ticket", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Result<Json> json = parseJSON(reply.body);
    ASSERT_TRUE(json.ok());
    std::string ticket = json->value("ticket", "");
    EXPECT_EQ(ticket.size(), 48u);
    EXPECT_TRUE(std::all_of(ticket.begin(), ticket.end(),
                            [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_EQ(reply.body, "{\"expires_in\":43200,\"ok\":true,\"ticket\":\"" + ticket + "\"}\n");
  }
}

TEST_F(RelayTest, AddressesUpToTheLimitOnly) {
  const std::string base = upstream_->url("/t/a?pad=");
  const std::string longest = base + std::string(kTicketUrlLimit - base.size(), 'x');
  EXPECT_EQ(stream(ticketFor(longest)).status, 200);
  HttpReply reply = call("POST", "/radio/ticket", encodeJSON(Json{{"url", longest + "x"}}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"unsafe_stream_url\"}\n");
}

TEST_F(RelayTest, OneTicketMoreThanTheStoreHoldsDropsTheOldest) {
  const std::string address = upstream_->url("/t/a");
  std::vector<std::string> tickets;
  for (size_t i = 0; i < kTicketStoreLimit; ++i) tickets.push_back(ticketFor(address));
  EXPECT_EQ(stream(tickets.front()).status, 200);
  const std::string newest = ticketFor(address);
  HttpReply dropped = stream(tickets.front());
  EXPECT_EQ(dropped.status, 403);
  EXPECT_EQ(dropped.body, "{\"error\":\"expired_ticket\"}\n");
  EXPECT_EQ(stream(tickets[1]).status, 200);
  EXPECT_EQ(stream(tickets.back()).status, 200);
  EXPECT_EQ(stream(newest).status, 200);
}

TEST_F(RelayTest, TicketRouteServesOnlyPost) {
  HttpReply get = call("GET", "/radio/ticket");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method\n");
  HttpReply preflight = call("OPTIONS", "/radio/ticket");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(headerValue(preflight.headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

TEST_F(RelayTest, UnknownOrMissingTicketIsRefused) {
  for (const std::string& path :
       {std::string("/radio/stream"), std::string("/radio/stream?ticket="),
        std::string("/radio/stream?ticket=0123456789abcdef0123456789abcdef0123456789abcdef")}) {
    HttpReply reply = call("GET", path);
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, "{\"error\":\"expired_ticket\"}\n") << path;
  }
}

TEST_F(RelayTest, ValidUpToAndIncludingItsExpiry) {
  const system_clock::time_point issued = system_clock::now();
  setTicketClock([issued] { return issued; });
  std::string ticket = ticketFor(upstream_->url("/t/a"));
  setTicketClock([issued] { return issued + std::chrono::hours(12); });
  EXPECT_EQ(stream(ticket).status, 200);
  setTicketClock([issued] { return issued + std::chrono::hours(12) + system_clock::duration(1); });
  HttpReply late = stream(ticket);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "{\"error\":\"expired_ticket\"}\n");
}

TEST_F(RelayTest, OneTicketOpensSeveralStreams) {
  std::string ticket = ticketFor(upstream_->url("/t/a"));
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = stream(ticket);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "typed");
  }
}

// Moving the clock back shows whether an expired ticket is still in the store.
TEST_F(RelayTest, IssuingPrunesExpiredTickets) {
  // Pruning works from the oldest end of the process-wide store, so this test issues its tickets
  // after every ticket already there has expired: other tests' tickets are valid for at most two
  // days from now, and each run of this one starts a year after the one before.
  static int runs = 0;
  const system_clock::time_point start =
      system_clock::now() + std::chrono::hours(24 * 365) * ++runs;
  setTicketClock([start] { return start; });
  std::string old = ticketFor(upstream_->url("/t/a"));
  setTicketClock([start] { return start + std::chrono::hours(13); });
  EXPECT_EQ(stream(old).status, 403);
  setTicketClock([start] { return start + std::chrono::hours(1); });
  EXPECT_EQ(stream(old).status, 200) << "a refused stream must not prune";

  setTicketClock([start] { return start + std::chrono::hours(13); });
  std::string fresh = ticketFor(upstream_->url("/t/a"));
  setTicketClock([start] { return start + std::chrono::hours(1); });
  EXPECT_EQ(stream(old).status, 403);
  setTicketClock([start] { return start + std::chrono::hours(14); });
  EXPECT_EQ(stream(fresh).status, 200);
}

// The guard runs again when the stream starts: a host that turned private after its ticket was
// issued is refused then.
TEST_F(RelayTest, HostTurnedPrivateAfterItsTicketIsRefused) {
  std::atomic<bool> turned{false};
  settings().resolveHost = [&turned](const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "radio.test") return Status::error("lookup " + host + ": no such host");
    return std::vector<std::string>{turned ? "10.1.2.3" : kPublicHost};
  };
  const std::string ticket =
      ticketFor("http://radio.test:" + std::to_string(upstream_->port()) + "/audio.mp3");
  ASSERT_FALSE(ticket.empty());
  turned = true;
  HttpReply refused = stream(ticket);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "{\"error\":\"stream_unreachable\",\"message\":\"unsafe radio URL\"}\n");
}

// Each block of the special-purpose registries, at its first, a middle and its last address: a
// ticket for the address itself is refused, and a stream whose host moved there after its ticket
// was issued is refused when it starts. Addresses that may be reached get their ticket.
TEST_F(RelayTest, RegistryBlocksAreRefusedForTicketAndStream) {
  std::mutex lock;
  std::string movedTo = kPublicHost;
  settings().resolveHost = [&](const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "moved.test") return resolveAddresses(host);
    std::lock_guard guard(lock);
    return std::vector<std::string>{movedTo};
  };
  const std::string moving =
      ticketFor("http://moved.test:" + std::to_string(upstream_->port()) + "/audio.mp3");
  ASSERT_FALSE(moving.empty());
  for (const testing::RegistryEntry& entry : testing::specialRegistry()) {
    for (const testing::Address16& address : testing::firstMiddleLast(entry)) {
      const std::string text = testing::addressText(address);
      const bool reachable = testing::registryPublic(address);
      SCOPED_TRACE(std::string(entry.name) + ": " + text);
      const std::string host = text.find(':') == std::string::npos ? text : "[" + text + "]";
      HttpReply ticket =
          call("POST", "/radio/ticket", encodeJSON(Json{{"url", "http://" + host + "/live"}}));
      if (reachable) {
        EXPECT_EQ(ticket.status, 200) << ticket.body;
        continue;
      }
      EXPECT_EQ(ticket.status, 400);
      EXPECT_EQ(ticket.body, "{\"error\":\"unsafe_stream_url\"}\n");
      {
        std::lock_guard guard(lock);
        movedTo = text;
      }
      HttpReply refused = stream(moving);
      EXPECT_EQ(refused.status, 502);
      EXPECT_EQ(refused.body,
                "{\"error\":\"stream_unreachable\",\"message\":\"unsafe radio URL\"}\n");
    }
  }
}

TEST_F(RelayTest, OpenerFailuresAreUnreachable) {
  const std::string address = upstream_->url("/missing");
  HttpReply missing = stream(ticketFor(address));
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, "{\"error\":\"stream_unreachable\",\"message\":\"upstream HTTP 404\"}\n");

  const std::string spaced = " " + upstream_->url("/audio.mp3") + "  ";
  HttpReply unusable = stream(ticketFor(spaced));
  EXPECT_EQ(unusable.status, 502);
  EXPECT_EQ(unusable.body,
            "{\"error\":\"stream_unreachable\",\"message\":\"parse URL: white space around \\\"" +
                upstream_->url("/audio.mp3") + "\\\"\"}\n");
}

TEST_F(RelayTest, ContentTypeRules) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/t/a?type=Audio/MPEG%3B+charset%3Dutf-8", "audio/mpeg"},
      {"/t/a?type=+audio/aacp+", "audio/aacp"},
      {"/t/a?type=application/ogg", "application/ogg"},
      {"/t/live.aacp?type=text/html", "audio/aac"},
      {"/t/live.AAC?type=application/octet-stream", "audio/aac"},
      {"/t/song.Mp3", "audio/mpeg"},
      {"/t/a.ogg?type=text/plain", "audio/ogg"},
      {"/t/a.opus", "audio/ogg"},
      {"/t/a", "application/octet-stream"},
      {"/t/a.flac?type=video/mp4", "application/octet-stream"},
      // A station must not get its reply rendered as a page on the bridge's origin.
      {"/t/a?type=audio/mpeg%2C+text/html", "application/octet-stream"},
      {"/t/a?type=audio/mpeg+text/html", "application/octet-stream"},
      {"/t/a?type=audio/%3Cscript%3E", "application/octet-stream"},
      {"/t/a?type=audio/mpeg", "audio/mpeg"},
      {"/t/a?type=audio/aacp%3B+rate%3D1", "audio/aacp"},
  };
  for (const Case& c : cases) {
    HttpReply reply = stream(ticketFor(upstream_->url(c.path)));
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(headerValue(reply.headers, "Content-Type"), c.expected) << c.path;
    EXPECT_EQ(headerValue(reply.headers, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(headerValue(reply.headers, "Content-Security-Policy"),
              "sandbox; default-src 'none'")
        << c.path;
  }
}

TEST_F(RelayTest, RelaysTheBytesWithItsOwnHeadersOnly) {
  std::string ticket = ticketFor(upstream_->url("/audio.mp3"));
  HttpCall c;
  c.url = bridge_->url("/radio/stream?ticket=" + ticket);
  c.headers = {{"Origin", "http://127.0.0.1:8766"}};
  c.timeout = kEventWait;
  Result<HttpReply> reply = httpCall(c);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body == audioBytes(100000));
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : reply->headers) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key != "date" && key != "transfer-encoding") headers[key] = value;
  }
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"access-control-allow-origin", "http://127.0.0.1:8766"},
                         {"access-control-allow-private-network", "true"},
                         {"cache-control", "no-cache, no-store"},
                         {"content-security-policy", "sandbox; default-src 'none'"},
                         {"content-type", "audio/mpeg"},
                         {"cross-origin-resource-policy", "cross-origin"},
                         {"vary", "Origin"},
                         {"x-accel-buffering", "no"},
                         {"x-content-type-options", "nosniff"}}));
}

// The upstream sends its next piece only once the browser has the previous one: without a flush
// after every piece this would wait until the bound and fail.
TEST_F(RelayTest, EachPieceReachesTheBrowserBeforeTheNext) {
  std::unique_ptr<HttpStream> relay = openRelay(ticketFor(upstream_->url("/paced")));
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(readExactly(*relay, 3), "one");
  gate1_.notify();
  EXPECT_EQ(readExactly(*relay, 3), "two");
  gate2_.notify();
  EXPECT_EQ(readExactly(*relay, 5), "three");
  char extra;
  Result<size_t> end = relay->read(&extra, 1);
  ASSERT_TRUE(end.ok()) << end.message();
  EXPECT_EQ(*end, 0u);
}

TEST_F(RelayTest, BrowserLeavingEndsASilentUpstream) {
  std::unique_ptr<HttpStream> relay = openRelay(ticketFor(upstream_->url("/silent")));
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(readExactly(*relay, 5), "hello");
  relay.reset();
  EXPECT_TRUE(upstreamGone_.wait());
}

TEST_F(RelayTest, BridgeStopEndsASilentUpstream) {
  std::unique_ptr<HttpStream> relay = openRelay(ticketFor(upstream_->url("/silent")));
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(readExactly(*relay, 5), "hello");
  bridge_->closeNow();
  EXPECT_TRUE(upstreamGone_.wait());
}

}  // namespace
}  // namespace quillon
