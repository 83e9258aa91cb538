#include "radio/search.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/url.h"
#include "process/settings.h"
#include "radio/routes.h"
#include "support/local_server.h"

namespace quillon {
namespace {

using testing::LocalServer;

// A fake directory mirror on loopback: answers each search with what `reply` gives for the field
// ("name" or "tag") and records what it was asked.
class FakeMirror {
 public:
  explicit FakeMirror(std::function<std::string(const std::string& field)> reply)
      : reply_(std::move(reply)) {
    Router router;
    router.fallback([this](HttpRequest& request, HttpResponse& response) {
      std::string field = queryValue(request.rawQuery(), "tag").empty() ? "name" : "tag";
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(request.target());
        agents_.push_back(request.header("User-Agent"));
      }
      response.setHeader("Content-Type", "application/json");
      response.send(200, reply_(field));
    });
    server_ = std::make_unique<LocalServer>(std::move(router));
  }
  std::string base() const { return server_->url(""); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mutex_);
    return agents_;
  }

 private:
  std::function<std::string(const std::string&)> reply_;
  std::mutex mutex_;
  std::vector<std::string> targets_, agents_;  // guarded by mutex_
  std::unique_ptr<LocalServer> server_;        // last: its handler uses the members above
};

std::string downMirror() { return "http://127.0.0.1:" + std::to_string(testing::freePort()); }

Json station(const std::string& name, int64_t votes, const std::string& url,
             const std::string& uuid = "") {
  return Json{{"name", name},       {"url_resolved", url}, {"votes", votes},
              {"codec", "MP3"},     {"bitrate", 128},      {"stationuuid", uuid},
              {"tags", "jazz,pop"}, {"country", "Austria"}};
}

// `n` playable stations with distinct addresses and votes 1000, 999, ...
std::string manyStations(int n, const std::string& prefix) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back(station(prefix + std::to_string(i), 1000 - i,
                           "http://" + prefix + ".test/" + std::to_string(i)));
  }
  return encodeJSON(list);
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings().radioMirrors;
    Router router;
    registerRadioHandlers(router);
    bridge_ = std::make_unique<LocalServer>(std::move(router));
  }
  void TearDown() override { settings().radioMirrors = saved_; }

  void useMirrors(std::array<std::string, 4> bases) { settings().radioMirrors = std::move(bases); }

  HttpReply search(const std::string& query) {
    return testing::fetch("GET", bridge_->url("/radio/search" + query));
  }

  // The `results` of a 200 reply.
  Json results(const std::string& query) {
    HttpReply reply = search(query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    Result<Json> json = parseJSON(reply.body);
    EXPECT_TRUE(json.ok()) << reply.body;
    return json.ok() ? (*json)["results"] : Json();
  }

  std::array<std::string, 4> saved_;
  std::unique_ptr<LocalServer> bridge_;
};

TEST_F(SearchTest, LimitRule) {
  FakeMirror mirror([](const std::string& field) {
    return field == "name" ? manyStations(100, "n") : std::string("[]");
  });
  FakeMirror second([](const std::string&) { return manyStations(5, "s"); });
  useMirrors({mirror.base(), second.base(), second.base(), second.base()});
  struct Case {
    const char* limit;
    size_t count;
  };
  const Case cases[] = {{"", 40},          {"&limit=abc", 40}, {"&limit=0", 40},
                        {"&limit=-3", 40}, {"&limit=81", 40},  {"&limit=80", 80},
                        {"&limit=1", 1},   {"&limit=2.5", 40}};
  for (const Case& c : cases) {
    Json list = results(std::string("?q=jazz") + c.limit);
    ASSERT_EQ(list.size(), c.count) << c.limit;
    EXPECT_EQ(list[0]["votes"], 1000) << c.limit;
    EXPECT_EQ(list[c.count - 1]["votes"], 1000 - static_cast<int64_t>(c.count) + 1) << c.limit;
  }
  // The first mirror's two replies always held enough.
  EXPECT_TRUE(second.targets().empty());
}

TEST_F(SearchTest, BlankQuerySendsNothing) {
  FakeMirror mirror([](const std::string&) { return manyStations(3, "n"); });
  useMirrors({mirror.base(), mirror.base(), mirror.base(), mirror.base()});
  for (const char* query : {"", "?q=", "?q=+++", "?q=%09%20"}) {
    HttpReply reply = search(query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"results\":[],\"source\":\"direct-agent\"}\n") << query;
  }
  EXPECT_TRUE(mirror.targets().empty());
}

TEST_F(SearchTest, AsksEachMirrorByNameThenTag) {
  FakeMirror first([](const std::string&) { return std::string("[]"); });
  FakeMirror second([](const std::string&) { return std::string("[]"); });
  useMirrors({first.base(), second.base(), first.base(), second.base()});
  EXPECT_EQ(results("?q=++rock+%26+roll%2Fj%C3%A4zz+~.-_+").size(), 0u);
  const std::string path =
      "/json/stations/search?hidebroken=false&order=votes&reverse=true&limit=80&";
  const std::string escaped = "rock+%26+roll%2Fj%C3%A4zz+~.-_";
  const std::vector<std::string> asked = {path + "name=" + escaped, path + "tag=" + escaped,
                                          path + "name=" + escaped, path + "tag=" + escaped};
  for (FakeMirror* mirror : {&first, &second}) {
    EXPECT_EQ(mirror->targets(), asked);
    EXPECT_EQ(mirror->agents(), std::vector<std::string>(4, "Quillon/30.0.0"));
  }
}

TEST_F(SearchTest, StationFilterAndRecord) {
  const std::string longName = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  Json name = Json::array({
      Json{{"name", "Trimmed"},
           {"url_resolved", " "},
           {"url", "  http://a.test/s  "},
           {"votes", 90},
           {"codec", "MP3"},
           {"bitrate", 128},
           {"stationuuid", "U-A"},
           {"tags", "news"},
           {"country", "Norway"},
           {"hls", 0},
           {"favicon", "ignored"}},
      station("Capital scheme", 89, "HTTP://b.test/"),
      station("Ftp", 88, "ftp://c.test/"),
      Json{{"name", "Flac"}, {"url_resolved", "http://d.test/"}, {"codec", "flac"}, {"votes", 87}},
      Json{{"name", "No codec"}, {"url_resolved", "https://e.test/x"}, {"votes", 86}},
      Json{{"name", "Hls"}, {"url_resolved", "http://f.test/"}, {"hls", 1}, {"votes", 85}},
      station("First of uuid", 84, "http://g.test/1", "UUID-G"),
      station("Case one", 83, "http://dup.test/Live"),
      station(longName, 82, "http://long.test/"),
      nullptr,
  });
  Json tag = Json::array({
      station("Second of uuid", 99, "http://g.test/2", "uuid-g"),
      station("Case two", 98, "http://DUP.test/live"),
      Json{{"name", "Aac plus"}, {"url", "http://h.test/"}, {"codec", "AAC+"}, {"votes", 81}},
  });
  FakeMirror mirror(
      [&](const std::string& field) { return encodeJSON(field == "name" ? name : tag); });
  useMirrors({mirror.base(), downMirror(), downMirror(), downMirror()});
  Json list = results("?q=x");
  std::vector<std::string> names;
  for (const Json& s : list) names.push_back(s["name"]);
  const std::string cut = longName.substr(0, 200);
  EXPECT_EQ(names, (std::vector<std::string>{"Trimmed", "No codec", "First of uuid", "Case one",
                                             cut, "Aac plus"}));
  ASSERT_EQ(list.size(), 6u);
  HttpReply reply = search("?q=x&limit=1");
  EXPECT_EQ(reply.body,
            "{\"results\":[{\"name\":\"Trimmed\",\"genre\":\"news\",\"url\":\"http://a.test/s\","
            "\"country\":\"Norway\",\"codec\":\"MP3\",\"bitrate\":128,\"votes\":90,"
            "\"stationuuid\":\"U-A\",\"hls\":0}],\"source\":\"direct-agent\"}\n");
  EXPECT_EQ(list[1]["codec"], "");
  EXPECT_EQ(list[2]["url"], "http://g.test/1");
}

TEST_F(SearchTest, DuplicatesAcrossMirrors) {
  FakeMirror first([](const std::string& field) {
    return field == "name" ? encodeJSON(Json::array({station("One", 5, "http://o.test/", "X")}))
                           : std::string("[]");
  });
  FakeMirror second([](const std::string&) {
    return encodeJSON(Json::array(
        {station("One again", 50, "http://o.test/2", "x"), station("Two", 4, "http://t.test/")}));
  });
  useMirrors({first.base(), second.base(), downMirror(), downMirror()});
  Json list = results("?q=x");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "One");
  EXPECT_EQ(list[1]["name"], "Two");
}

TEST_F(SearchTest, FirstMirrorDownSecondEnough) {
  FakeMirror second([](const std::string&) { return manyStations(3, "s"); });
  FakeMirror third([](const std::string&) { return manyStations(3, "t"); });
  useMirrors({downMirror(), second.base(), third.base(), third.base()});
  HttpReply reply = search("?q=x&limit=2");
  EXPECT_EQ(reply.status, 200);
  Result<Json> json = parseJSON(reply.body);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["results"].size(), 2u);
  EXPECT_EQ(json->contains("error"), false);
  EXPECT_TRUE(third.targets().empty());
}

TEST_F(SearchTest, AllMirrorsDown) {
  useMirrors({downMirror(), downMirror(), downMirror(), downMirror()});
  HttpReply reply = search("?q=x");
  EXPECT_EQ(reply.status, 502);
  Result<Json> json = parseJSON(reply.body);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["error"], "search_failed");
  EXPECT_EQ((*json)["results"], Json::array());
  EXPECT_FALSE((*json)["message"].get<std::string>().empty());
  EXPECT_EQ(reply.body.rfind("{\"error\":\"search_failed\",\"message\":", 0), 0u) << reply.body;
}

// Every request fails in its own way: the message is the very last one's.
TEST_F(SearchTest, FailureCarriesTheLastRequestsMessage) {
  FakeMirror first([](const std::string& field) { return field == "name" ? "{}" : "[1]"; });
  FakeMirror second([](const std::string& field) { return field == "name" ? "true" : "\"x\""; });
  FakeMirror third([](const std::string& field) { return field == "name" ? "[null]" : "[[]]"; });
  FakeMirror last(
      [](const std::string& field) { return field == "name" ? "2" : "[{\"name\":7}]"; });
  useMirrors({first.base(), second.base(), third.base(), last.base()});
  HttpReply reply = search("?q=x");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body,
            "{\"error\":\"search_failed\",\"message\":\"json: cannot read number into field name of "
            "type string\",\"results\":[]}\n");
}

// A failure is reported only when no station was found, with the last failure's text.
TEST_F(SearchTest, RememberedError) {
  const std::string dropped =
      encodeJSON(Json::array({station("Ftp", 1, "ftp://x.test/"), station("No address", 2, "")}));
  const std::string html = "<html>502 Bad Gateway</html>";
  const std::string huge = manyStations(16000, "big");
  ASSERT_GT(huge.size(), kSearchMaxBody);
  struct Case {
    const char* name;
    std::string firstName;  // the first mirror's reply to the name search
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"error page", html, 502, "json: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '<'"},
      {"object", "{\"stations\":[]}", 502, "json: cannot read object into a list of stations"},
      {"list of texts", "[\"a\"]", 502, "json: cannot read string into a station"},
      {"field of the wrong type", "[{\"votes\":\"many\"}]", 502, "json: cannot read string into field votes of type int64"},
      {"truncated past 2 MiB", huge, 502, "json: [json.exception.parse_error.101] parse error at line 1, column 2097153: syntax "
       "error while parsing object separator - unexpected end of input; expected ':'"},
      {"nothing failing", dropped, 200, ""},
  };
  for (const Case& c : cases) {
    FakeMirror first(
        [&](const std::string& field) { return field == "name" ? c.firstName : dropped; });
    FakeMirror rest([&](const std::string&) { return dropped; });
    useMirrors({first.base(), rest.base(), rest.base(), rest.base()});
    HttpReply reply = search("?q=x");
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "{\"results\":[],\"source\":\"direct-agent\"}\n") << c.name;
    } else {
      EXPECT_EQ(reply.body, encodeJSON(OrderedJson{{"error", "search_failed"},
                                                   {"message", c.message},
                                                   {"results", OrderedJson::array()}}) +
                                "\n")
          << c.name;
    }
  }
}

TEST_F(SearchTest, StationsFoundOutweighFailures) {
  FakeMirror first([](const std::string& field) {
    return field == "name" ? std::string("not json") : manyStations(1, "t");
  });
  useMirrors({first.base(), downMirror(), downMirror(), downMirror()});
  HttpReply reply = search("?q=x");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("error"), std::string::npos);
}

}  // namespace
}  // namespace quillon
