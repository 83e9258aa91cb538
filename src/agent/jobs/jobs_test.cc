#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/token.h"
#include "process/config.h"
#include "support/env.h"
#include "support/files.h"
#include "support/recording_server.h"

namespace quillon {
namespace {

using testing::GuardedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Tools that record what they were asked to do and answer at once.
struct FakeTools {
  std::vector<std::string> pinged;
  std::vector<std::vector<std::string>> ran;
  int worldMaps = 0;
  std::vector<std::string> speedModes;

  JobTools tools() {
    return JobTools{[this](const std::string& host) {
                      pinged.push_back(host);
                      return 12.5;
                    },
                    [this](std::chrono::milliseconds, const std::string&,
                           const std::vector<std::string>& args) {
                      ran.push_back(args);
                      return std::string("trace output\n");
                    },
                    [this] {
                      ++worldMaps;
                      return Json{{"targets", Json::array()}, {"last_scan", 7}};
                    },
                    [this](const std::string& mode) {
                      speedModes.push_back(mode);
                      return Json{{"mode", mode}};
                    }};
  }
};

TEST(ValidHost, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"example-host.example.org", true},
      {"my_host", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"fe80::1:a", true},
      {std::string(253, 'a'), true},
      {"", false},
      {std::string(254, 'a'), false},
      {"a b", false},
      {"a/b", false},
      {"[2001:db8::1]", false},
      {"-c", false},
      {"--help", false},
      {"fe80::1%eth0", false},
      {"exämple.org", false},
      {"a;b", false},
      {"a\nb", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(validHost(host), want);
  }
}

TEST(ExecuteJob, PingRequests) {
  struct Case {
    const char* request;
    std::string wantHost;
    size_t wantPings;
  };
  const Case cases[] = {
      {"{}", "8.8.8.8", 4},
      {R"({"host":"","count":25})", "8.8.8.8", 10},
      {R"({"host":"<nil>"})", "8.8.8.8", 4},
      {R"({"host":null,"count":null})", "8.8.8.8", 4},
      {R"({"count":"3"})", "8.8.8.8", 4},
      {R"({"count":true})", "8.8.8.8", 4},
      {R"({"count":2.9})", "8.8.8.8", 2},
      {R"({"count":-3.5})", "8.8.8.8", 1},
      {R"({"count":0})", "8.8.8.8", 1},
      {R"({"count":3})", "8.8.8.8", 3},
      {R"({"count":1e300})", "8.8.8.8", 1},
      {R"({"count":18446744073709551615})", "8.8.8.8", 1},
      {R"({"Host":"9.9.9.9","COUNT":2})", "9.9.9.9", 2},
      {R"({"host":8})", "8", 4},
      {R"({"host":1.5})", "1.5", 4},
      {R"({"host":true})", "true", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FakeTools fake;
    Result<Json> result = executeJob("ping", Json::parse(c.request), fake.tools());
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(fake.pinged, std::vector<std::string>(c.wantPings, c.wantHost));
    EXPECT_EQ((*result)["host"], c.wantHost);
    EXPECT_EQ((*result)["sent"], c.wantPings);
  }
}

TEST(ExecuteJob, TraceRequests) {
  struct Case {
    const char* request;
    std::string wantHost;
  };
  const Case cases[] = {
      {"{}", "1.1.1.1"},
      {R"({"host":null})", "1.1.1.1"},
      {R"({"host":"example.org"})", "example.org"},
      {R"({"host":1234})", "1234"},
  };
  // A fake traceroute must be found for the runner to be called.
  const testing::TempDir dir;
  testing::writeScript(dir.path + "/traceroute", "");
  const testing::ScopedEnv path("PATH", dir.path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    FakeTools fake;
    Result<Json> result = executeJob("trace", Json::parse(c.request), fake.tools());
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_EQ(fake.ran.size(), 1u);
    EXPECT_EQ(fake.ran[0].back(), c.wantHost);
    EXPECT_EQ((*result)["raw"], "trace output\n");
  }
}

TEST(ExecuteJob, Refusals) {
  struct Case {
    const char* type;
    const char* request;
    std::string wantError;
  };
  const Case cases[] = {
      {"PING", "{}", "unsupported job type"},
      {"", "{}", "unsupported job type"},
      {"reboot", "{}", "unsupported job type"},
      {"ping", R"({"host":"a b"})", "invalid host"},
      {"ping", R"({"host":"a/b"})", "invalid host"},
      {"ping", R"({"host":"[::1]"})", "invalid host"},
      {"ping", R"({"host":"-f"})", "invalid host"},
      {"ping", R"({"host":"10%"})", "invalid host"},
      {"ping", R"({"host":"höst"})", "invalid host"},
      {"ping", R"({"host":["a"]})", "invalid host"},
      {"ping", R"({"host":{"a":1}})", "invalid host"},
      {"ping", R"({"host":1000000})", "invalid host"},  // written 1e+06
      {"trace", R"({"host":"a;reboot"})", "invalid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.request);
    FakeTools fake;
    Result<Json> result = executeJob(c.type, Json::parse(c.request), fake.tools());
    EXPECT_EQ(result.message(), c.wantError);
    EXPECT_TRUE(fake.pinged.empty());
    EXPECT_TRUE(fake.ran.empty());
  }
  FakeTools fake;
  EXPECT_EQ(executeJob("ping", {{"host", std::string(254, 'a')}}, fake.tools()).message(),
            "invalid host");
}

TEST(ExecuteJob, WorldMapAndSpeedTestIgnoreTheRequest) {
  FakeTools fake;
  Result<Json> map = executeJob("worldmap", {{"host", "a b"}}, fake.tools());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, Json::parse(R"({"targets":[],"last_scan":7})"));
  Result<Json> speed = executeJob("speedtest", {{"mode", "auto"}}, fake.tools());
  ASSERT_TRUE(speed.ok());
  EXPECT_EQ(fake.worldMaps, 1);
  EXPECT_EQ(fake.speedModes, std::vector<std::string>{"manual"});
}

// A cloud whose agent/jobs answers `pollReply` and whose agent/jobs/result answers the next of
// `resultStatuses` (200 once they are used up). Each ping a job makes notes how many results had
// arrived by then.
class PollTest : public ::testing::Test {
 protected:
  PollTest()
      : server_([this](const RecordedRequest& request, HttpResponse& response) {
          std::lock_guard lock(mutex_);
          if (request.target == "/agent/jobs") {
            pollReply_.sendTo(response);
            return;
          }
          results_.push_back(request.body);
          int status = 200;
          if (!resultStatuses_.empty()) {
            status = resultStatuses_.front();
            resultStatuses_.pop_front();
          }
          response.send(status, "");
        }) {
    config().CloudURL = server_.baseURL();
    storeToken(std::string(32, 't'));
    tools_.ping = [this](const std::string& host) {
      std::lock_guard lock(mutex_);
      pings_.push_back(host + " after " + std::to_string(results_.size()) + " results");
      return 1.0;
    };
    tools_.run = [](auto, const auto&, const auto&) { return std::string(); };
    tools_.worldMap = [] { return Json::object(); };
    tools_.speedTest = [](const std::string&) { return Json::object(); };
  }

  std::vector<std::string> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  std::mutex mutex_;
  GuardedReply pollReply_;
  std::deque<int> resultStatuses_;
  std::vector<std::string> results_;
  std::vector<std::string> pings_;
  JobTools tools_;
  RecordingServer server_;
};

TEST_F(PollTest, NothingToDoPostsNothing) {
  const std::pair<int, std::string> replies[] = {
      {200, R"({"jobs":[]})"}, {200, "{}"}, {200, R"({"jobs":null})"}, {200, ""}, {204, ""},
      {200, "null"},
  };
  for (const auto& [status, reply] : replies) {
    SCOPED_TRACE(reply);
    pollReply_.set({status, reply});
    pollJobsWith(tools_);
  }
  EXPECT_TRUE(results().empty());
  ASSERT_EQ(server_.requests().size(), std::size(replies));
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].headers.at("Authorization"), "Bearer " + std::string(32, 't'));
}

TEST_F(PollTest, AMalformedJobFailsTheWholePoll) {
  const std::pair<int, std::string> replies[] = {
      {200, R"({"jobs":[{"id":1,"type":"ping"},{"id":"2","type":"ping"}]})"},
      {200, R"({"jobs":[{"id":1,"type":"ping"},{"id":2.5,"type":"ping"}]})"},
      {200, R"({"jobs":[{"id":1,"type":"ping"},{"id":2,"type":"ping","request":[]}]})"},
      {200, R"({"jobs":[{"id":1,"type":"ping"},{"id":2,"type":"ping","request":"x"}]})"},
      {200, R"({"jobs":[{"id":9223372036854775808,"type":"ping"}]})"},
      {200, R"({"jobs":[{"id":1,"type":7}]})"},
      {200, R"({"jobs":[1]})"},
      {200, R"({"jobs":{"id":1}})"},
      {200, R"([{"id":1,"type":"ping"}])"},
      {200, "{"},
      {500, R"({"jobs":[{"id":1,"type":"ping"}]})"},
  };
  for (const auto& [status, reply] : replies) {
    SCOPED_TRACE(reply);
    pollReply_.set({status, reply});
    pollJobsWith(tools_);
  }
  EXPECT_TRUE(pings_.empty());
  EXPECT_TRUE(results().empty());
}

TEST_F(PollTest, JobsRunInOrderEachPostedBeforeTheNext) {
  pollReply_.set({200, R"({"jobs":[{"id":1,"type":"ping","request":{"host":"first","count":1}},)"
                  R"({"id":2,"type":"ping","request":{"host":"second","count":2}}]})"});
  pollJobsWith(tools_);
  EXPECT_EQ(pings_, (std::vector<std::string>{"first after 0 results", "second after 1 results",
                                              "second after 1 results"}));
  const std::vector<std::string> posted = results();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0],
            R"({"id":1,"ok":true,"result":{"avg":1.0,"host":"first","loss":0.0,"max":1.0,)"
            R"("min":1.0,"received":1,"sent":1,"times":[1.0]}})");
  const RecordedRequest post = server_.requests()[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/agent/jobs/result");
  EXPECT_EQ(post.headers.at("Content-Type"), "application/json");
}

TEST_F(PollTest, RefusedJobsArePostedAsErrors) {
  pollReply_.set({200, R"({"jobs":[{"id":17,"type":"ping","request":{"host":"a b"}},)"
                  R"({"id":18,"type":"PING"},{"type":"trace","request":{"host":"<x>"}}]})"});
  pollJobsWith(tools_);
  EXPECT_EQ(results(), (std::vector<std::string>{
                           R"({"id":17,"ok":false,"result":{"error":"invalid host"}})",
                           R"({"id":18,"ok":false,"result":{"error":"unsupported job type"}})",
                           R"({"id":0,"ok":false,"result":{"error":"invalid host"}})"}));
}

TEST_F(PollTest, AFailedPostDoesNotStopTheNextJob) {
  resultStatuses_ = {500};
  pollReply_.set({200, R"({"jobs":[{"id":1,"type":"ping","request":{"count":1}},)"
                  R"({"id":2,"type":"ping","request":{"count":1}}]})"});
  pollJobsWith(tools_);
  EXPECT_EQ(pings_.size(), 2u);
  const std::vector<std::string> posted = results();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].rfind(R"({"id":2,"ok":true,)", 0), 0u) << posted[1];
}

TEST_F(PollTest, NoUsableTokenPollsNothing) {
  storeToken(std::string(31, 't'));
  pollReply_.set({200, R"({"jobs":[{"id":1,"type":"ping"}]})"});
  pollJobsWith(tools_);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(pings_.empty());
}

}  // namespace
}  // namespace quillon
