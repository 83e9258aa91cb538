#include "cloud/cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cloud/token.h"
#include "platform/http_client.h"
#include "process/config.h"
#include "process/settings.h"
#include "support/https_cloud.h"
#include "support/recording_server.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::HttpsTestCloud;
using testing::GuardedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

const std::string kToken32(32, 't');

// A cloud whose every reply is `reply`, with the client's base URL pointing at it.
class CloudTest : public ::testing::Test {
 protected:
  CloudTest()
      : server_([this](const RecordedRequest&, HttpResponse& response) {
          reply_.sendTo(response);
        }) {
    config().CloudURL = server_.baseURL() + "/quillon/api";
  }

  GuardedReply reply_;
  RecordingServer server_;
};

TEST_F(CloudTest, TokenRules) {
  struct Case {
    const char* name;
    std::string stored;
    std::string configured;
    std::string wantError;  // empty: sent
  };
  const Case cases[] = {
      {"31 bytes", std::string(31, 'a'), "", "device token not configured"},
      {"32 bytes", kToken32, "", ""},
      {"empty stored beats configured", "", std::string(48, 'c'), "device token not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.requests().size();
    config().DeviceToken = c.configured;
    storeToken(c.stored);
    Status s = apiJSON("GET", "agent/identity", std::nullopt, nullptr, 5s);
    EXPECT_EQ(s.message(), c.wantError);
    const auto requests = server_.requests();
    if (c.wantError.empty()) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().headers.at("Authorization"), "Bearer " + c.stored);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
  }
}

TEST_F(CloudTest, NothingStoredYetUsesTheConfiguredToken) {
  // A fresh process, so that no test before this one has stored a token.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        config().DeviceToken = std::string(40, 'k');
        Status s = apiJSON("GET", "agent/identity", std::nullopt, nullptr, 5s);
        const auto requests = server_.requests();
        const bool sent =
            s.ok() && requests.size() == 1 &&
            requests[0].headers.at("Authorization") == "Bearer " + std::string(40, 'k');
        std::exit(sent ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CloudTest, RequestShape) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::string token;
    std::string wantTarget;
    std::optional<std::string> wantAuthorization;
    std::optional<std::string> wantContentType;
  };
  const Case cases[] = {
      {"get without body", "GET", "agent/jobs", std::nullopt, kToken32, "/quillon/api/agent/jobs",
       "Bearer " + kToken32, std::nullopt},
      {"leading slashes", "GET", "///agent/jobs", std::nullopt, kToken32, "/quillon/api/agent/jobs",
       "Bearer " + kToken32, std::nullopt},
      {"post with body", "POST", "/ingest", R"({"a":1})", kToken32, "/quillon/api/ingest",
       "Bearer " + kToken32, "application/json"},
      {"post without body", "POST", "agent/dashboard-ticket", std::nullopt, kToken32,
       "/quillon/api/agent/dashboard-ticket", "Bearer " + kToken32, std::nullopt},
      {"pairing without token", "POST", "agent/pair", R"({"email":"a@b"})", "",
       "/quillon/api/agent/pair", std::nullopt, "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloudJSON(c.method, c.path, c.body, nullptr, 5s, c.token).ok());
    const RecordedRequest got = server_.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.wantTarget);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.headers.at("Authorization"), c.wantAuthorization);
    EXPECT_EQ(got.headers.at("Content-Type"), c.wantContentType);
    EXPECT_EQ(got.headers.at("Accept"), "application/json");
    EXPECT_EQ(got.headers.at("User-Agent"), "Quillon-Direct-Agent/30.0.0");
  }
}

TEST_F(CloudTest, CallEndpointUsesTheTableAndTheStoredToken) {
  storeToken(kToken32);
  Json reply;
  reply_.set({200, R"({"jobs":[]})"});
  ASSERT_TRUE(callEndpoint(kJobsEndpoint, std::nullopt, &reply).ok());
  EXPECT_EQ(reply, Json::parse(R"({"jobs":[]})"));
  const RecordedRequest got = server_.requests().back();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/quillon/api/agent/jobs");
  EXPECT_EQ(got.headers.at("Authorization"), "Bearer " + kToken32);
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(CloudTest, Replies) {
  const Json untouched = {{"kept", true}};
  struct Case {
    const char* name;
    CannedReply reply;
    std::string wantError;  // empty: success
    Json wantTarget;
    ErrorKind wantKind = ErrorKind::kOther;
    int wantHttpStatus = 0;
  };
  const Case cases[] = {
      {"204 leaves the target", {204, ""}, "", untouched},
      {"empty 200 leaves the target", {200, ""}, "", untouched},
      {"null leaves the target", {200, "null"}, "", untouched},
      {"object is decoded", {201, R"({"ok":true,"n":2})"}, "", {{"ok", true}, {"n", 2}}},
      {"401 quotes the body",
       {401, R"({"error":"bad token"})"},
       R"(HTTP 401: {"error":"bad token"})",
       untouched,
       ErrorKind::kHttp,
       401},
      {"404 with empty body", {404, ""}, "HTTP 404: ", untouched, ErrorKind::kHttp, 404},
      {"body is neither trimmed nor escaped",
       {503, "  <b>busy</b>\n"},
       "HTTP 503:   <b>busy</b>\n",
       untouched,
       ErrorKind::kHttp,
       503},
      {"300 is not success", {302, "moved"}, "HTTP 302: moved", untouched, ErrorKind::kHttp, 302},
      {"500 cut to 200 code points",
       {500, repeat("é€😀", 100)},
       "HTTP 500: " + repeat("é€😀", 66) + "é€",
       untouched,
       ErrorKind::kHttp,
       500},
      {"array into a map",
       {200, "[1,2]"},
       "json: cannot read array into a reply object",
       untouched,
       ErrorKind::kReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_.set(c.reply);
    Json target = untouched;
    Status s = cloudJSON("GET", "agent/jobs", std::nullopt, &target, 5s, kToken32);
    EXPECT_EQ(s.message(), c.wantError);
    EXPECT_EQ(s.ok(), c.wantError.empty());
    EXPECT_EQ(target, c.wantTarget);
    EXPECT_EQ(s.kind(), c.wantKind);
    EXPECT_EQ(s.httpStatus(), c.wantHttpStatus);
  }
}

TEST_F(CloudTest, InvalidJSONIsADecodingErrorOnlyWithATarget) {
  reply_.set({200, "{not json"});
  Json target;
  Status s = cloudJSON("GET", "x", std::nullopt, &target, 5s, kToken32);
  EXPECT_EQ(s.message().rfind("json: ", 0), 0u) << s.message();
  EXPECT_EQ(s.kind(), ErrorKind::kReply);
  EXPECT_TRUE(cloudJSON("GET", "x", std::nullopt, nullptr, 5s, kToken32).ok());
}

TEST_F(CloudTest, ReplyIsCutAt512KiB) {
  const size_t limit = 524288;
  // {"a":"xxx…"} of exactly `size` bytes.
  auto objectOfSize = [](size_t size) {
    return R"({"a":")" + std::string(size - 8, 'x') + R"("})";
  };
  Json target;
  reply_.set({200, objectOfSize(limit)});
  EXPECT_TRUE(cloudJSON("GET", "x", std::nullopt, &target, 5s, kToken32).ok());
  EXPECT_EQ(target["a"].get<std::string>().size(), limit - 8);

  reply_.set({200, objectOfSize(limit + 1)});
  Status s = cloudJSON("GET", "x", std::nullopt, &target, 5s, kToken32);
  EXPECT_EQ(s.message().rfind("json: ", 0), 0u) << s.message();
  EXPECT_EQ(s.kind(), ErrorKind::kReply);
}

// An https cloud may move a call to another https address, but never to plain http, where the
// bearer token would travel in the clear.
TEST_F(CloudTest, RedirectsNeverLeaveHttps) {
  reply_.set({200, "{\"ok\":true}"});
  const std::string plain = server_.baseURL();
  HttpsTestCloud tls(
      "location = /api/down { return 307 " + plain + "/quillon/api/down; }\n"
      "location = /api/other { return 302 /api/ok; }\n"
      "location = /api/ok { default_type application/json; return 200 '{\"answer\":1}'; }");
  setHttpTrustFile(tls.caFile());
  config().CloudURL = tls.baseURL() + "/api";
  storeToken(kToken32);

  Json reply;
  EXPECT_TRUE(apiJSON("GET", "other", std::nullopt, &reply, 10s).ok());
  EXPECT_EQ(reply, (Json{{"answer", 1}}));

  Status down = apiJSON("POST", "down", std::string("{}"), &reply, 10s);
  EXPECT_FALSE(down.ok());
  EXPECT_TRUE(server_.requests().empty()) << server_.requests().front().target;

  // Redirects stay off where the caller says so, on https as on http.
  Status notFollowed = cloudJSON("GET", "other", std::nullopt, &reply, 10s, "", false);
  EXPECT_EQ(notFollowed.message(),
            "HTTP 302: redirect to " + tls.baseURL() + "/api/ok not followed");
  setHttpTrustFile("");
  storeToken("");
}

// A cloud call follows a redirect within the cloud's own scheme, host and port only; any other is
// the call's failure, and nothing reaches the other address, for a GET as for a POST.
TEST(CloudRedirects, OnlyWithinTheCloudsOrigin) {
  GuardedReply redirect;  // status and Location of /quillon/api/move
  RecordingServer cloud([&redirect](const RecordedRequest& request, HttpResponse& response) {
    if (request.target == "/quillon/api/move") {
      const CannedReply r = redirect.get();
      response.setHeader("Location", r.body);
      response.send(r.status, "");
      return;
    }
    response.setHeader("Content-Type", "application/json");
    response.send(200, R"({"answer":1})");
  });
  RecordingServer other([](const RecordedRequest&, HttpResponse& response) {
    response.setHeader("Content-Type", "application/json");
    response.send(200, R"({"answer":2})");
  });
  const std::string plain = cloud.baseURL();
  const std::string away = "location = /api/away { return 307 " + plain + "/quillon/api/ok; }\n";
  HttpsTestCloud tls(away +
                     "location = /api/move { return 308 /api/ok; }\n"
                     "location = /api/ok { default_type application/json; "
                     "return 200 '{\"answer\":3}'; }");
  setHttpTrustFile(tls.caFile());
  storeToken(kToken32);
  const std::string sameOtherHost =
      "http://localhost:" + std::to_string(cloud.port()) + "/quillon/api/ok";

  const std::string plainAPI = plain + "/quillon/api";
  const std::string tlsAPI = tls.baseURL() + "/api";
  const auto refused = [](int status, const std::string& location) {
    return "HTTP " + std::to_string(status) + ": redirect to " + location + " not followed";
  };
  struct Case {
    const char* name;
    std::string base;       // the cloud URL
    std::string path;       // called beneath it
    CannedReply redirect;   // what /quillon/api/move on the plain cloud answers
    std::string wantError;  // empty: followed, the answer is wantAnswer
    int wantAnswer;
  };
  const std::string otherPort = other.baseURL() + "/quillon/api/ok";
  const std::string toHttps = tls.baseURL() + "/api/ok";
  const Case cases[] = {
      {"relative, same origin", plainAPI, "move", {307, "/quillon/api/ok"}, "", 1},
      {"absolute, same origin", plainAPI, "move", {308, plain + "/quillon/api/ok"}, "", 1},
      {"https, same origin", tlsAPI, "move", {}, "", 3},
      {"other host", plainAPI, "move", {307, sameOtherHost}, refused(307, sameOtherHost), 0},
      {"other port", plainAPI, "move", {308, otherPort}, refused(308, otherPort), 0},
      {"https from http", plainAPI, "move", {301, toHttps}, refused(301, toHttps), 0},
      {"http from https", tlsAPI, "away", {}, refused(307, plain + "/quillon/api/ok"), 0},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      config().CloudURL = c.base;
      redirect.set(c.redirect);
      const size_t cloudBefore = cloud.requests().size();
      const std::optional<std::string> body =
          std::string(method) == "POST" ? std::optional<std::string>(R"({"n":1})") : std::nullopt;
      Json reply;
      Status s = apiJSON(method, c.path, body, &reply, 10s);
      EXPECT_EQ(s.message(), c.wantError);
      EXPECT_TRUE(other.requests().empty());
      const auto seen = cloud.requests();
      if (!c.wantError.empty()) {
        EXPECT_TRUE(reply.is_null());
        // The plain cloud saw the redirect it sent, if any, and nothing after it.
        for (size_t i = cloudBefore; i < seen.size(); ++i) {
          EXPECT_EQ(seen[i].target, "/quillon/api/move");
        }
        continue;
      }
      EXPECT_EQ(reply, (Json{{"answer", c.wantAnswer}}));
      if (c.wantAnswer == 1) {
        // 307 and 308 send the same request again, body and token included.
        ASSERT_EQ(seen.size(), cloudBefore + 2);
        EXPECT_EQ(seen.back().target, "/quillon/api/ok");
        EXPECT_EQ(seen.back().method, method);
        EXPECT_EQ(seen.back().body, body.value_or(""));
        EXPECT_EQ(seen.back().headers.at("Authorization"), "Bearer " + kToken32);
      }
    }
  }
  setHttpTrustFile("");
  storeToken("");
}

// 303, and 301 or 302 after a POST, are followed within the origin as a GET without a body.
TEST(CloudRedirects, SeeOtherBecomesAGet) {
  GuardedReply redirect;
  RecordingServer cloud([&redirect](const RecordedRequest& request, HttpResponse& response) {
    if (request.target == "/quillon/api/move") {
      const CannedReply r = redirect.get();
      response.setHeader("Location", r.body);
      response.send(r.status, "");
      return;
    }
    response.setHeader("Content-Type", "application/json");
    response.send(200, R"({"answer":1})");
  });
  config().CloudURL = cloud.baseURL() + "/quillon/api";
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    redirect.set({status, "/quillon/api/ok"});
    Json reply;
    ASSERT_TRUE(cloudJSON("POST", "move", std::string("{}"), &reply, 10s, kToken32).ok());
    EXPECT_EQ(reply, (Json{{"answer", 1}}));
    const RecordedRequest got = cloud.requests().back();
    EXPECT_EQ(got.target, "/quillon/api/ok");
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.headers.at("Content-Type"), std::nullopt);
  }
}

// A loop within the origin ends after ten redirects, as it did when libcurl followed them.
TEST(CloudRedirects, TenAtMost) {
  RecordingServer cloud([](const RecordedRequest&, HttpResponse& response) {
    response.setHeader("Location", "/quillon/api/again");
    response.send(307, "");
  });
  config().CloudURL = cloud.baseURL() + "/quillon/api";
  Status s = cloudJSON("GET", "again", std::nullopt, nullptr, 10s, kToken32);
  EXPECT_EQ(s.message(), "Number of redirects hit maximum amount: Maximum (10) redirects followed");
  EXPECT_EQ(cloud.requests().size(), 11u);
}

TEST(CloudDeadline, HoldsAgainstAServerThatStallsMidBody) {
  std::atomic<bool> done{false};
  RecordingServer server([&done](const RecordedRequest&, HttpResponse& response) {
    response.writeChunk(R"({"jobs":[)");
    while (!done && !response.clientGone()) std::this_thread::sleep_for(10ms);
  });
  config().CloudURL = server.baseURL();
  Json target;
  Status s = cloudJSON("GET", "agent/jobs", std::nullopt, &target, 300ms, kToken32);
  done = true;
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
  EXPECT_TRUE(target.is_null());
}

TEST(CloudTransport, FailuresAreYieldedAsTheyCome) {
  const char* bases[] = {"not a url", "http://127.0.0.1:1"};
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    config().CloudURL = base;
    Status s = cloudJSON("GET", "agent/jobs", std::nullopt, nullptr, 2s, kToken32);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.message().empty());
    EXPECT_EQ(s.kind(), ErrorKind::kTransport);
  }
}

}  // namespace
}  // namespace quillon
