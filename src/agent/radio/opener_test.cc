#include "radio/opener.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/url.h"
#include "process/settings.h"
#include "radio/guard.h"
#include "radio/relay.h"
#include "support/http_stream.h"
#include "support/local_server.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace quillon {
namespace {

using testing::kPublicHost;
using testing::LocalServer;
using testing::Signal;

struct PlaylistCase {
  const char* name;
  const char* data;
  const char* base;
  const char* expected;
};

TEST(ParsePlaylist, FindsTheFirstPlayableEntry) {
  const PlaylistCase cases[] = {
      {"m3u with comments first", "#EXTM3U\n#EXTINF:-1,Jazz\nhttp://radio.test/jazz\n",
       "http://203.0.113.10/list.m3u", "http://radio.test/jazz"},
      {"crlf lines", "#EXTM3U\r\n\r\n  https://radio.test/a  \r\nhttp://radio.test/b\r\n",
       "http://203.0.113.10/list.m3u", "https://radio.test/a"},
      {"relative entry", "stream.mp3\n", "http://radio.test:8000/dir/list.m3u",
       "http://radio.test:8000/dir/stream.mp3"},
      {"root-relative entry", "#EXTM3U\n/live/aac\n", "https://radio.test/dir/list.m3u",
       "https://radio.test/live/aac"},
      {"pls", "[playlist]\nNumberOfEntries=2\nFile1=http://radio.test/one\nTitle1=One\n",
       "http://203.0.113.10/x.pls", "http://radio.test/one"},
      {"pls title before file",
       "[playlist]\r\nTitle1=Jazz FM\r\nLength1=-1\r\nVersion=2\r\n"
       "File1 = http://radio.test/jazz\r\n",
       "http://203.0.113.10/x.pls", "http://radio.test/jazz"},
      {"pls empty entry skipped", "[playlist]\nFile1=\nFile2=http://radio.test/two\n",
       "http://203.0.113.10/x.pls", "http://radio.test/two"},
      {"asx double quotes",
       "<asx version=\"3.0\">\n<title>Jazz</title>\n<entry>\n<ref "
       "href=\"http://radio.test/asx\"/>\n"
       "</entry>\n</asx>\n",
       "http://203.0.113.10/x.asx", "http://radio.test/asx"},
      {"asx single quotes and capitals",
       "<ASX VERSION='3.0'><ENTRY><REF HREF='http://radio.test/b' />", "http://203.0.113.10/x.asx",
       "http://radio.test/b"},
      {"asx relative href", "<asx>\n<entry><ref href=\"live.mp3\"/></entry>\n</asx>",
       "http://radio.test/dir/x.asx", "http://radio.test/dir/live.mp3"},
      {"other schemes skipped", "ftp://radio.test/a\nmms://radio.test/b\nhttp://radio.test/c\n",
       "http://203.0.113.10/list.m3u", "http://radio.test/c"},
      {"only comments", "#EXTM3U\n# nothing here\n\n", "http://203.0.113.10/list.m3u", ""},
      {"empty", "", "http://203.0.113.10/list.m3u", ""},
      {"relative entry without base", "stream.mp3\n", "", ""},
  };
  for (const PlaylistCase& c : cases) {
    EXPECT_EQ(parsePlaylist(c.data, c.base), c.expected) << c.name;
  }
}

TEST(StreamClient, RedirectRule) {
  const StreamClient& client = streamClient();
  EXPECT_EQ(&client, &streamClient());
  // The time-outs reach every upstream request.
  const Result<Url> url = Url::parse("http://203.0.113.10/a.mp3");
  ASSERT_TRUE(url.ok());
  const HttpStreamOptions request = streamRequest(client, "http://203.0.113.10/a.mp3", *url, {});
  EXPECT_EQ(request.connectTimeout, std::chrono::seconds(12));
  EXPECT_EQ(request.headerTimeout, std::chrono::seconds(15));
  EXPECT_EQ(request.tcpKeepAliveSeconds, 30);
  EXPECT_EQ(request.maxRedirects, 7);
  EXPECT_EQ(request.parsedUrl, &*url);
  EXPECT_EQ(client.redirectCheck("http://203.0.113.10/", 7), std::nullopt);
  EXPECT_EQ(client.redirectCheck("http://203.0.113.10/", 8), "too many redirects");
  EXPECT_EQ(client.redirectCheck("http://127.0.0.1/", 1), "unsafe redirect");
  EXPECT_EQ(client.redirectCheck("ftp://203.0.113.10/", 1), "unsafe redirect");
}

// A fake radio server on the stand-in public address: streams, playlists of every kind, chains of
// playlists and redirects. Absolute addresses it hands out point back at itself.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_OUTSIDE_SANDBOX();
    Router router;
    router.fallback(
        [this](HttpRequest& request, HttpResponse& response) { serve(request, response); });
    server_ = std::make_unique<LocalServer>(std::move(router), kPublicHost);
  }

  void serve(HttpRequest& request, HttpResponse& response) {
    const std::string& path = request.path();
    const std::string self = "http://" + request.header("Host");
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      lastHeaders_ = {{"User-Agent", request.header("User-Agent")},
                      {"Icy-MetaData", request.header("Icy-MetaData")},
                      {"Accept", request.header("Accept")}};
    }
    auto playlist = [&](const char* type, const std::string& body) {
      response.setHeader("Content-Type", type);
      response.send(200, body);
    };
    if (path == "/stream.mp3" || path == "/dir/stream.mp3") {
      response.setHeader("Content-Type", "audio/mpeg");
      response.send(200, "AUDIO " + path);
    } else if (path == "/404") {
      response.sendText(404, "not here");
    } else if (path == "/comment.m3u") {
      playlist("text/plain", "#EXTM3U\n#EXTINF:-1,Radio\n" + self + "/stream.mp3\n");
    } else if (path == "/typed") {
      playlist("Audio/X-MpegURL; charset=utf-8", self + "/stream.mp3\n");
    } else if (path == "/list.pls") {
      playlist("audio/x-scpls",
               "[playlist]\nNumberOfEntries=1\nFile1=" + self + "/stream.mp3\nTitle1=Radio\n");
    } else if (path == "/list.asx") {
      playlist("video/x-ms-asf",
               "<asx version=\"3.0\"><entry><ref href=\"" + self + "/stream.mp3\"/></entry></asx>");
    } else if (path == "/dir/list.m3u") {
      playlist("audio/x-mpegurl", "stream.mp3\n");
    } else if (path == "/private.m3u") {
      playlist("audio/x-mpegurl", "http://10.1.2.3/stream.mp3\nhttp://203.0.113.10/stream.mp3\n");
    } else if (path == "/empty.pls") {
      playlist("audio/x-scpls", "[playlist]\nNumberOfEntries=0\n");
    } else if (path.rfind("/chain/", 0) == 0) {
      // /chain/N.m3u names /chain/N-1.m3u; /chain/0.m3u names the stream.
      int n = std::stoi(path.substr(7));
      playlist("audio/x-mpegurl", n == 0 ? self + "/stream.mp3\n"
                                         : self + "/chain/" + std::to_string(n - 1) + ".m3u\n");
    } else if (path.rfind("/hop/", 0) == 0) {
      int n = std::stoi(path.substr(5));
      response.redirect(302, n == 0 ? "/stream.mp3" : "/hop/" + std::to_string(n - 1));
    } else if (path == "/to-loopback") {
      response.redirect(302, "http://127.0.0.1:" + std::to_string(server_->port()) + "/stream.mp3");
    } else {
      response.sendText(404, "unknown");
    }
  }

  // "body: <bytes>" or "error: <message>".
  std::string open(const std::string& url) {
    Result<std::unique_ptr<HttpStream>> stream = openRadioStream(url, kRelayNestingLimit);
    if (!stream.ok()) return "error: " + stream.message();
    Result<std::string> body = quillon::testing::readToEnd(**stream, 1024);
    return body.ok() ? "body: " + *body : "read error: " + body.message();
  }

  std::string url(const std::string& path) const { return server_->url(path); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  void clearPaths() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }

  std::mutex mutex_;
  std::vector<std::string> paths_;                   // guarded by mutex_
  std::map<std::string, std::string> lastHeaders_;  // guarded by mutex_
  std::unique_ptr<LocalServer> server_;             // last: its handler uses the members above
};

TEST_F(OpenerTest, FollowsPlaylistsToTheStream) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/stream.mp3", "body: AUDIO /stream.mp3"},
      {"/comment.m3u", "body: AUDIO /stream.mp3"},
      {"/typed", "body: AUDIO /stream.mp3"},
      {"/list.pls", "body: AUDIO /stream.mp3"},
      {"/list.asx", "body: AUDIO /stream.mp3"},
      {"/dir/list.m3u", "body: AUDIO /dir/stream.mp3"},
      {"/chain/2.m3u", "body: AUDIO /stream.mp3"},
      {"/404", "error: upstream HTTP 404"},
      {"/private.m3u", "error: unsafe radio URL"},
      {"/empty.pls", "error: playlist has no playable URL"},
      {"/chain/3.m3u", "error: playlist nesting too deep"},
  };
  for (const Case& c : cases) EXPECT_EQ(open(url(c.path)), c.expected) << c.path;
}

TEST_F(OpenerTest, ThreePlaylistsThenAStreamIsTheLimit) {
  EXPECT_EQ(open(url("/chain/2.m3u")), "body: AUDIO /stream.mp3");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/chain/2.m3u", "/chain/1.m3u", "/chain/0.m3u",
                                               "/stream.mp3"}));
}

TEST_F(OpenerTest, SendsTheUpstreamHeaders) {
  ASSERT_EQ(open(url("/hop/1")), "body: AUDIO /stream.mp3");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(paths_, (std::vector<std::string>{"/hop/1", "/hop/0", "/stream.mp3"}));
  EXPECT_EQ(lastHeaders_, (std::map<std::string, std::string>{{"User-Agent", "Quillon/30.0.0"},
                                                              {"Icy-MetaData", "0"},
                                                              {"Accept", "audio/*,*/*;q=0.8"}}));
}

TEST_F(OpenerTest, RefusesUnsafeAndEndlessRedirects) {
  // /hop/N answers with N + 1 redirects in a row.
  EXPECT_EQ(open(url("/hop/6")), "body: AUDIO /stream.mp3");
  clearPaths();
  std::string eighth = open(url("/hop/7"));
  EXPECT_NE(eighth.find("too many redirects"), std::string::npos) << eighth;
  // Eight requests made; the eighth redirect is not followed.
  EXPECT_EQ(paths().size(), 8u);
  EXPECT_EQ(paths().back(), "/hop/0");
  std::string loopback = open(url("/to-loopback"));
  EXPECT_NE(loopback.find("unsafe redirect"), std::string::npos) << loopback;
}

TEST_F(OpenerTest, RefusesUnsafeAddressesBeforeAnyRequest) {
  for (const std::string& address :
       {std::string("http://127.0.0.1:") + std::to_string(server_->port()) + "/stream.mp3",
        std::string("http://private.test/stream.mp3"), std::string("ftp://radio.test/x"),
        std::string("http://nowhere.invalid/")}) {
    EXPECT_EQ(open(address), "error: unsafe radio URL") << address;
  }
  EXPECT_TRUE(paths().empty());
}

TEST_F(OpenerTest, AnAddressWithSpacesPassesTheGuardButNotTheOpen) {
  const std::string spaced = "  " + url("/stream.mp3") + " ";
  EXPECT_TRUE(safeRadioURL(spaced));
  EXPECT_EQ(open(spaced), "error: parse URL: white space around \"" + url("/stream.mp3") + "\"");
  EXPECT_TRUE(paths().empty());
}

// The guard's lookup said public, but the connection would go to this machine: the check at
// connect time refuses it.
TEST_F(OpenerTest, ChecksTheAddressAgainAtConnectTime) {
  Router router;
  Signal reached;
  router.fallback([&](HttpRequest&, HttpResponse& response) {
    reached.notify();
    response.send(200, "LOOPBACK");
  });
  LocalServer loopback(std::move(router), "127.0.0.1");
  const auto systemResolver = settings().resolveHost;
  settings().resolveHost = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113.10"};
  };
  const std::string rebinding = "http://localhost:" + std::to_string(loopback.port()) + "/";
  EXPECT_TRUE(safeRadioURL(rebinding));
  std::string outcome = open(rebinding);
  settings().resolveHost = systemResolver;
  EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
  EXPECT_EQ(outcome.find("unsafe radio URL"), std::string::npos) << outcome;
  EXPECT_FALSE(reached.done());
}

}  // namespace
}  // namespace quillon
