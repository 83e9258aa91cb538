#include "gui_other/control_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "cloud/token.h"
#include "core/agent_core.h"
#include "gui_other/control_page.h"
#include "gui_other/exit_signal.h"
#include "gui_other/history_routes.h"
#include "measure/speed.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"
#include "process/test_data_dir.h"
#include "support/env.h"
#include "support/files.h"
#include "support/local_server.h"
#include "support/wait.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::waitFor;
using testing::writeFile;

const std::string kToken40(40, 'k');
const std::string kShortMessage =
    "The device token looks too short. Paste the full token from your Quillon account.\n";

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storeToken("");
    updateStatus([](StatusRecord& r) { r = StatusRecord{}; });
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    control_ = startControlServer(std::move(*listener));
  }
  void TearDown() override {
    control_.reset();
    closeLog();
  }

  // One request; the Host header is the server's own unless `headers` names another.
  HttpReply call(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt, HttpHeaders headers = {}) {
    if (headerValue(headers, "Host").empty()) headers.emplace_back("Host", "127.0.0.1:8766");
    return testing::fetch(method, fmt::format("http://127.0.0.1:{}{}", port_, path),
                          std::move(body), std::move(headers));
  }

  void expectText(const HttpReply& reply, int status, const std::string& body) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(headerValue(reply.headers, "X-Content-Type-Options"), "nosniff");
  }

  void expectOk(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\":true}\n");
    EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
  }

  // Calls the exit route in this process and ends it: status 0 and a last line on standard error
  // when the route closed the exit signal once and kept answering, else status 1 and the step that
  // failed. Destructors do not run after _Exit, so the temporary directory goes first.
  [[noreturn]] void finish(int status, const std::string& line) {
    std::error_code ignored;
    fs::remove_all(data_.path(), ignored);
    std::fputs((line + "\n").c_str(), stderr);
    std::_Exit(status);
  }
  [[noreturn]] void exitRouteClosesTheSignal() {
    auto answersOk = [&] {
      const HttpReply reply = call("POST", "/api/exit");
      return reply.status == 200 && reply.body == "{\"ok\":true}\n";
    };
    if (exitSignalClosed()) finish(1, "failed: the signal was closed before the exit route");
    if (!answersOk()) finish(1, "failed: the first exit call");
    if (!answersOk()) finish(1, "failed: the second exit call");
    if (!waitFor(exitSignalClosed)) finish(1, "failed: the signal never closed");
    waitExitSignal();
    if (!answersOk()) finish(1, "failed: an exit call after the close");
    finish(0, "exit signal closed once");
  }

  quillon::testing::TestDataDir data_;
  quillon::testing::ScopedEnv env_;
  int port_ = 0;
  std::unique_ptr<ControlServer> control_;
};

TEST_F(ControlServerTest, ActionRoutesTakeOnlyPost) {
  for (const char* path :
       {"/api/token", "/api/start", "/api/stop", "/api/open-recordings", "/api/exit"}) {
    for (const char* method : {"GET", "PUT", "DELETE", "OPTIONS", "post"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      expectText(call(method, path), 405, "method\n");
    }
  }
  EXPECT_FALSE(agentCoreRunning());
  EXPECT_FALSE(exitSignalClosed());
}

TEST_F(ControlServerTest, RootServesThePageAndEverythingElseIs404) {
  const HttpReply page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, controlPage());
  EXPECT_EQ(headerValue(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(page.headers, "Cache-Control"), "no-store");
  EXPECT_EQ(headerValue(page.headers, "X-Frame-Options"), "DENY");
  EXPECT_EQ(headerValue(page.headers, "Content-Security-Policy"), "frame-ancestors 'none'");
  for (const char* path : {"/api/status/", "/favicon.ico", "/api", "/index.html"}) {
    SCOPED_TRACE(path);
    const HttpReply reply = call("GET", path);
    expectText(reply, 404, "404 page not found\n");
    EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
  }
}

TEST_F(ControlServerTest, StatusObjectHoldsTheTwelveKeys) {
  config().AccountEmail = "a@b.example";
  config().DeviceName = "Desk <1>";
  storeToken("  " + std::string(32, 't') + "  ");
  updateStatus([](StatusRecord& r) {
    r.lastUpload = "2024-06-01T10:00:00+02:00";
    r.lastError = "upload failed: timeout";
    r.cloudOk = true;
  });
  const std::string expected = fmt::format(
      R"({{"account_email":"a@b.example","arch":"{}","cloud_ok":true,)"
      R"("device_name":"Desk \u003c1\u003e","last_error":"upload failed: timeout",)"
      R"("last_upload":"2024-06-01T10:00:00+02:00","platform":"linux","recordings_dir":"{}",)"
      R"("running":false,"token_configured":true,"version":"30.0.0","volume":"V30E"}})"
      "\n",
      kBuildArch, data_.home() + "/Quillon/recordings");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const HttpReply reply = call(method, "/api/status");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, expected) << method;
    EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
  }

  env_.set("QUILLON_ANDROID_APP", "1");
  storeToken(std::string(31, 't'));
  const auto android = parseJSON(call("GET", "/api/status").body);
  ASSERT_TRUE(android.ok());
  EXPECT_EQ((*android)["platform"], "android");
  EXPECT_EQ((*android)["token_configured"], false);
}

TEST_F(ControlServerTest, CoreStartFailureOutranksTheStatusError) {
  updateStatus([](StatusRecord& r) { r.lastError = "upload failed: timeout"; });
  auto holder = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(holder.ok());
  CoreOptions options;
  options.bridgePort = holder->port();
  const Status s = startAgentCore(options);
  ASSERT_FALSE(s.ok());
  const auto status = parseJSON(call("GET", "/api/status").body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["last_error"], s.message());
  EXPECT_EQ((*status)["running"], false);

  // A later successful start clears it, and the status error shows again.
  *holder = Listener();
  options.work = [] {
    LoopWork work;
    work.telemetryPeriod = work.jobPollPeriod = std::chrono::hours(1);
    work.uploadTelemetry = work.recordTelemetry = [] {};  // the start's tick, paired or not
    return work;
  };
  ASSERT_TRUE(startAgentCore(options).ok());
  const auto after = parseJSON(call("GET", "/api/status").body);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["last_error"], "upload failed: timeout");
  EXPECT_EQ((*after)["running"], true);
  stopAgentCore();
}

struct TokenCase {
  const char* name;
  std::string body;
  int status;
  std::string reply;
  std::string stored;  // the device token afterwards; "=" for unchanged
};

class ControlTokenTest : public ControlServerTest,
                         public ::testing::WithParamInterface<TokenCase> {};

TEST_P(ControlTokenTest, Table) {
  const TokenCase& c = GetParam();
  const std::string before(36, 'b');
  config().DeviceToken = before;
  storeToken(before);
  ASSERT_TRUE(saveConfig().ok());
  updateStatus([](StatusRecord& r) { r.lastError = "upload failed: timeout"; });

  const HttpReply reply = call("POST", "/api/token", c.body);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.reply);
  const std::string want = c.stored == "=" ? before : c.stored;
  EXPECT_EQ(config().DeviceToken, want);
  EXPECT_EQ(currentToken(), want);
  const auto file = parseJSON(readFile(configPath()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["device_token"], want);
  EXPECT_EQ(readStatus().lastError, c.status == 200 ? "" : "upload failed: timeout");
  const auto status = parseJSON(call("GET", "/api/status").body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["token_configured"], want.size() >= 32);
}

const std::string kOkBody = "{\"ok\":true}\n";

INSTANTIATE_TEST_SUITE_P(
    Routes, ControlTokenTest,
    ::testing::Values(
        TokenCase{"ThreeCharacters", R"({"token":"abc"})", 400, kShortMessage, "="},
        TokenCase{"ThirtyOneBytes", R"({"token":")" + std::string(31, 'x') + R"("})", 400,
                  kShortMessage, "="},
        TokenCase{"FortyWithSpaces", R"({"token":"   )" + kToken40 + R"(  \n"})", 200, kOkBody,
                  kToken40},
        TokenCase{"KeyWithoutRegardToCase", R"({"TOKEN":")" + kToken40 + R"("})", 200, kOkBody,
                  kToken40},
        TokenCase{"TrailingTextAfterTheValue", R"({"token":")" + kToken40 + R"("} trailing)", 200,
                  kOkBody, kToken40},
        TokenCase{"EmptyObjectRemovesTheToken", "{}", 200, kOkBody, ""},
        TokenCase{"OnlySpacesRemovesTheToken", R"({"token":"   "})", 200, kOkBody, ""},
        TokenCase{"FortyWithUnicodeSpaces", R"({"token":"\u00a0)" + kToken40 + R"(\u3000"})", 200,
                  kOkBody, kToken40},
        TokenCase{"NullRemovesTheToken", "null", 200, kOkBody, ""},
        TokenCase{"NumberToken", R"({"token":5})", 400, "bad request\n", "="},
        TokenCase{"StringBody", R"("abc")", 400, "bad request\n", "="},
        TokenCase{"NotJSON", "token=abc", 400, "bad request\n", "="},
        TokenCase{"EmptyBody", "", 400, "bad request\n", "="},
        TokenCase{"ValuePastTheLimit", R"({"token":")" + std::string(20000, 'x') + R"("})", 400,
                  "bad request\n", "="},
        TokenCase{"ValueWithinTheLimitOfALargeBody",
                  R"({"token":")" + kToken40 + R"("})" + std::string(20000, ' '), 200, kOkBody,
                  kToken40}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST_F(ControlServerTest, TokenSaveFailureKeepsTheSavedToken) {
  const std::string saved(36, 'o');
  ASSERT_TRUE(replaceDeviceToken(saved).ok());
  fs::create_directory(configPath() + ".tmp");
  const HttpReply reply = call("POST", "/api/token", R"({"token":")" + kToken40 + R"("})");
  expectText(reply, 500, "Could not save token: open " + configPath() + ".tmp: Is a directory\n");
  EXPECT_EQ(config().DeviceToken, saved);
  EXPECT_EQ(currentToken(), saved);
}

struct SwitchesCase {
  const char* name;
  std::string body;
  int status;
  // The switches afterwards, in memory, in the file and as GET reads them.
  bool keepHistory;
  bool outages;
  bool degraded;
};

// What GET answers for these switches.
std::string switchesReply(bool keepHistory, bool outages, bool degraded) {
  return fmt::format(
      "{{\"keep_history_unpaired\":{},\"notify_degraded\":{},\"notify_outages\":{}}}\n",
      keepHistory, degraded, outages);
}

class ControlSwitchesTest : public ControlServerTest,
                            public ::testing::WithParamInterface<SwitchesCase> {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    config().KeepHistoryUnpaired = true;
    config().NotifyOutages = true;
    config().NotifyDegraded = false;
    ASSERT_TRUE(saveConfig().ok());
  }
};

TEST_P(ControlSwitchesTest, Table) {
  const SwitchesCase& c = GetParam();
  const HttpReply reply = call("POST", "/api/switches", c.body);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.status == 200 ? switchesReply(c.keepHistory, c.outages, c.degraded)
                                        : "bad request\n");
  EXPECT_EQ(readConfig().KeepHistoryUnpaired, c.keepHistory);
  EXPECT_EQ(readConfig().NotifyOutages, c.outages);
  EXPECT_EQ(readConfig().NotifyDegraded, c.degraded);
  const auto file = parseJSON(readFile(configPath()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["keep_history_unpaired"], c.keepHistory);
  EXPECT_EQ((*file)["notify_outages"], c.outages);
  EXPECT_EQ((*file)["notify_degraded"], c.degraded);
  const HttpReply read = call("GET", "/api/switches");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, switchesReply(c.keepHistory, c.outages, c.degraded));
  EXPECT_EQ(headerValue(read.headers, "Cache-Control"), "no-store");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ControlSwitchesTest,
    ::testing::Values(
        SwitchesCase{"All", R"({"keep_history_unpaired":false,"notify_outages":false,
                                "notify_degraded":true})",
                     200, false, false, true},
        SwitchesCase{"OnlyOneNamed", R"({"notify_degraded":true})", 200, true, true, true},
        SwitchesCase{"HistoryAlone", R"({"keep_history_unpaired":false})", 200, false, true, false},
        SwitchesCase{"KeyWithoutRegardToCase", R"({"NOTIFY_OUTAGES":false})", 200, true, false,
                     false},
        SwitchesCase{"EmptyObjectChangesNothing", "{}", 200, true, true, false},
        SwitchesCase{"WrongTypeChangesNothing",
                     R"({"notify_degraded":true,"keep_history_unpaired":"no"})", 400, true, true,
                     false},
        SwitchesCase{"NumberIsNoSwitch", R"({"notify_degraded":1})", 400, true, true, false},
        SwitchesCase{"NotAnObject", "[true]", 400, true, true, false},
        SwitchesCase{"Null", "null", 400, true, true, false},
        SwitchesCase{"NotJSON", "notify_outages=false", 400, true, true, false},
        SwitchesCase{"EmptyBody", "", 400, true, true, false}),
    [](const ::testing::TestParamInfo<SwitchesCase>& info) { return info.param.name; });

TEST_F(ControlServerTest, SwitchesSaveFailureKeepsTheSwitches) {
  config().KeepHistoryUnpaired = true;
  config().NotifyOutages = true;
  config().NotifyDegraded = false;
  ASSERT_TRUE(saveConfig().ok());
  fs::create_directory(configPath() + ".tmp");
  const HttpReply reply =
      call("POST", "/api/switches", R"({"keep_history_unpaired":false,"notify_degraded":true})");
  expectText(reply, 500,
             "Could not save settings: open " + configPath() + ".tmp: Is a directory\n");
  EXPECT_TRUE(readConfig().KeepHistoryUnpaired);
  EXPECT_FALSE(readConfig().NotifyDegraded);
  EXPECT_EQ(call("GET", "/api/switches").body, switchesReply(true, true, false));
}

TEST_F(ControlServerTest, SwitchesTakeGetAndPostOnly) {
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "post"}) {
    SCOPED_TRACE(method);
    expectText(call(method, "/api/switches"), 405, "method\n");
  }
  const HttpReply crossOrigin = call("POST", "/api/switches", R"({"notify_outages":false})",
                                     {{"Origin", "https://evil.example"}});
  expectText(crossOrigin, 403, "origin denied\n");
  EXPECT_TRUE(readConfig().NotifyOutages);
}

struct HostCase {
  std::string host;
  bool allowed;
};

const std::vector<HostCase> kHostCases = {{"127.0.0.1:8766", true},
                                          {"localhost:8766", true},
                                          {"127.0.0.1", true},
                                          {"evil.example:8766", false},
                                          {"0.0.0.0:8766", false},
                                          {"127.0.0.2:8766", false},
                                          {"127.1:8766", false},
                                          {"localhost.evil.example", false},
                                          {"127.0.0.1.nip.io:8766", false},
                                          {"localhost:9999", false},
                                          {"127.0.0.1:8765", false}};

TEST_F(ControlServerTest, ForeignHostNamesAreRefused) {
  for (const HostCase& c : kHostCases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(c.host + " " + method);
      const HttpReply reply = call(method, "/api/status", std::nullopt, {{"Host", c.host}});
      if (c.allowed) {
        EXPECT_EQ(reply.status, 200);
      } else {
        expectText(reply, 403, "host denied\n");
      }
    }
  }
  const HttpReply exit = call("POST", "/api/exit", "", {{"Host", "evil.example:8766"}});
  expectText(exit, 403, "host denied\n");
  EXPECT_FALSE(exitSignalClosed());
}

// The metrics are read-only, so they need no token, but a page on a rebound name must not read
// them either.
TEST_F(ControlServerTest, MetricsKeepTheHostRule) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.host);
    const HttpReply reply = call("GET", "/metrics", std::nullopt, {{"Host", c.host}});
    if (c.allowed) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(headerValue(reply.headers, "Content-Type"),
                "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_THAT(reply.body, ::testing::HasSubstr("\nquillon_build_info{arch=\""));
    } else {
      expectText(reply, 403, "host denied\n");
    }
  }
  const HttpReply om =
      call("GET", "/metrics", std::nullopt, {{"Accept", "application/openmetrics-text"}});
  EXPECT_EQ(om.status, 200);
  EXPECT_EQ(headerValue(om.headers, "Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, "/metrics", "").status, 405);
  }
}

TEST_F(ControlServerTest, CrossOriginPostsChangeNothing) {
  const std::string body = R"({"token":")" + kToken40 + R"("})";
  for (const HttpHeaders& headers : std::vector<HttpHeaders>{
           {{"Origin", "https://evil.example"}},
           {{"Sec-Fetch-Site", "cross-site"}},
           {{"Sec-Fetch-Site", "same-site"}},
           {{"Origin", "http://127.0.0.1:8765"}},
           {{"Origin", "null"}},
           {{"Origin", "http://127.0.0.1:8766"}, {"Sec-Fetch-Site", "cross-site"}},
       }) {
    SCOPED_TRACE(headers.front().first + ": " + headers.front().second);
    expectText(call("POST", "/api/token", body, headers), 403, "origin denied\n");
    expectText(call("POST", "/api/exit", "", headers), 403, "origin denied\n");
  }
  EXPECT_EQ(currentToken(), "");
  EXPECT_FALSE(exitSignalClosed());
  // A cross-origin read stays possible: the browser keeps the reply from the page anyway.
  EXPECT_EQ(call("GET", "/api/status", std::nullopt, {{"Origin", "https://evil.example"}}).status,
            200);
}

TEST_F(ControlServerTest, APIReadsFromAnotherSiteAreRefused) {
  const struct {
    std::string path;
    int status;  // when served
  } routes[] = {
      {"/api/status", 200},
      {"/api/history?range=30d", 200},
      {"/api/outages?range=7d", 200},
      {"/api/speedtest", 200},
      {"/api/start", 405},
      {"/api/nothing-here", 404},
  };
  const struct {
    std::optional<std::string> site;
    bool served;
  } sites[] = {
      {std::nullopt, true}, {"same-origin", true}, {"none", true},
      {"same-site", false}, {"cross-site", false},
  };
  for (const auto& route : routes) {
    for (const auto& site : sites) {
      SCOPED_TRACE(route.path + " " + site.site.value_or("(absent)"));
      HttpHeaders headers;
      if (site.site) headers.emplace_back("Sec-Fetch-Site", *site.site);
      const HttpReply reply = call("GET", route.path, std::nullopt, headers);
      if (site.served) {
        EXPECT_EQ(reply.status, route.status);
      } else {
        expectText(reply, 403, "origin denied\n");
      }
    }
  }
  // The pages themselves stay reachable by a link from anywhere.
  EXPECT_EQ(call("GET", "/", std::nullopt, {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  EXPECT_EQ(call("GET", "/history", std::nullopt, {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
}

// The speed test route: refused while any test runs and from other sites or host names, and
// otherwise a start of the one test, whose progress and result the GET shows.
TEST_F(ControlServerTest, SpeedTestRoute) {
  const std::string budget = std::to_string(speedBudgetBytes(SpeedLimits()));
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    expectText(call(method, "/api/speedtest"), 405, "method\n");
  }
  {
    // As if an automatic or a job's test ran.
    std::shared_ptr<SpeedTurn> held = trySpeedTurn();
    ASSERT_NE(held, nullptr);
    expectText(call("POST", "/api/speedtest"), 409, std::string(kSpeedTestBusy) + "\n");
    const HttpReply state = call("GET", "/api/speedtest");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(headerValue(state.headers, "Cache-Control"), "no-store");
    const Json json = Json::parse(state.body);
    EXPECT_EQ(json["running"], true);
    EXPECT_EQ(json["budget_bytes"].dump(), budget);
  }
  for (const HttpHeaders& headers : std::vector<HttpHeaders>{
           {{"Origin", "https://evil.example"}},
           {{"Sec-Fetch-Site", "cross-site"}},
           {{"Sec-Fetch-Site", "same-site"}},
           {{"Origin", "http://127.0.0.1:8765"}},
       }) {
    SCOPED_TRACE(headers.front().first + ": " + headers.front().second);
    expectText(call("POST", "/api/speedtest", "", headers), 403, "origin denied\n");
  }
  expectText(call("POST", "/api/speedtest", "", {{"Host", "evil.example:8766"}}), 403,
             "host denied\n");
  expectText(call("GET", "/api/speedtest", std::nullopt, {{"Host", "127.0.0.2:8766"}}), 403,
             "host denied\n");
  EXPECT_FALSE(speedProgress().running);

  // A service that refuses connections, and a ping that fails at once: a quick failed test.
  const std::string bin = data_.path() + "/bin";
  fs::create_directories(bin);
  writeFile(bin + "/ping", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin + "/ping", fs::perms::owner_all);
  env_.set("PATH", bin);
  const std::string base = settings().speedTestBase;
  settings().speedTestBase = "http://127.0.0.1:1";
  const HttpReply started =
      call("POST", "/api/speedtest", "",
           {{"Origin", "http://127.0.0.1:8766"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, R"({"budget_bytes":)" + budget + R"(,"ok":true})" + "\n");
  ASSERT_TRUE(waitFor([] {
    const std::shared_ptr<const Json> last = lastLocalSpeedResult();
    return !speedProgress().running && last && (*last)["mode"] == "manual" &&
           (*last)["error"].get<std::string>().starts_with("Couldn't connect to server");
  }));
  settings().speedTestBase = base;
  const Json json = Json::parse(call("GET", "/api/speedtest").body);
  EXPECT_EQ(json.size(), 7u);
  EXPECT_EQ(json["running"], false);
  EXPECT_EQ(json["phase"], "");
  EXPECT_EQ(json["bytes_used"], 0);
  EXPECT_TRUE(json["rate_mbps"].is_null());
  EXPECT_EQ(json["budget_bytes"].dump(), budget);
  EXPECT_EQ(json["last"], *lastLocalSpeedResult());
  EXPECT_TRUE(json["last"]["grade"].is_null());
  EXPECT_TRUE(json["last"]["down_mbps"].is_null());
}

TEST_F(ControlServerTest, OwnPageAndScriptsMayPost) {
  for (const HttpHeaders& headers : std::vector<HttpHeaders>{
           {},
           {{"Origin", "http://127.0.0.1:8766"}, {"Sec-Fetch-Site", "same-origin"}},
           {{"Origin", "http://localhost:8766"}},
           {{"Sec-Fetch-Site", "same-origin"}},
       }) {
    storeToken("");
    expectOk(call("POST", "/api/token", R"({"token":")" + kToken40 + R"("})", headers));
    EXPECT_EQ(currentToken(), kToken40);
  }
}

// POSTs come from the Control Center's own page only, under either loopback name: not from the
// bridge's pages, the cloud web application, a development cloud on this computer or a page on
// any other loopback port (the bridge allows the first three for its cross-origin routes).
TEST_F(ControlServerTest, PostOriginTable) {
  const std::string savedCloud = config().CloudURL;
  config().CloudURL = "http://127.0.0.1:9400/quillon/api";
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8766", true},  {"http://localhost:8766", true},
      {"http://127.0.0.1:8765", false}, {settings().cloudWebOrigin, false},
      {"http://127.0.0.1:9400", false}, {"http://127.0.0.1:3000", false},
      {"http://127.0.0.1", false},      {"http://localhost", false},
      {"http://localhost:8765", false}, {"http://localhost:3000", false},
      {"http://[::1]:8766", false},     {"https://127.0.0.1:8766", false},
  };
  for (const auto& [origin, allowed] : cases) {
    SCOPED_TRACE(origin);
    storeToken("");
    const HttpReply reply =
        call("POST", "/api/token", R"({"token":")" + kToken40 + R"("})", {{"Origin", origin}});
    if (allowed) {
      expectOk(reply);
      EXPECT_EQ(currentToken(), kToken40);
    } else {
      expectText(reply, 403, "origin denied\n");
      EXPECT_EQ(currentToken(), "");
    }
  }
  config().CloudURL = savedCloud;
}

class OpenRecordingsTest : public ControlServerTest {
 protected:
  void addTool(const std::string& name, const std::string& body) {
    const std::string path = bin_ + "/" + name;
    writeFile(path, body);
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string logOf(const std::string& name) {
    return readFile(data_.path() + "/" + name + ".log");
  }
  void addLoggingTool(const std::string& name) {
    testing::writeLoggingScript(bin_ + "/" + name, data_.path() + "/" + name + ".log");
  }

  std::string bin_ = [this] {
    fs::create_directories(data_.path() + "/bin");
    return data_.path() + "/bin";
  }();
};

TEST_F(OpenRecordingsTest, XdgOpenShowsTheFolder) {
  fs::remove_all(recordingsDir());
  addLoggingTool("xdg-open");
  addLoggingTool("gio");
  env_.set("PATH", bin_);
  const HttpReply reply = call("POST", "/api/open-recordings");
  EXPECT_EQ(reply.body, "{\"message\":\"\",\"ok\":true}\n");
  EXPECT_TRUE(fs::is_directory(recordingsDir()));
  ASSERT_TRUE(waitFor([&] { return !logOf("xdg-open").empty(); }));
  EXPECT_EQ(logOf("xdg-open"), recordingsDir() + "\n");
}

TEST_F(OpenRecordingsTest, GioWhenThereIsNoXdgOpen) {
  addLoggingTool("gio");
  env_.set("PATH", bin_);
  EXPECT_EQ(call("POST", "/api/open-recordings").body, "{\"message\":\"\",\"ok\":true}\n");
  ASSERT_TRUE(waitFor([&] { return !logOf("gio").empty(); }));
  EXPECT_EQ(logOf("gio"), "open " + recordingsDir() + "\n");
}

TEST_F(OpenRecordingsTest, TextsWhenNothingIsStarted) {
  env_.set("PATH", bin_);
  EXPECT_EQ(call("POST", "/api/open-recordings").body, R"({"message":"Recordings folder: )" +
                                                           recordingsDir() +
                                                           R"(","ok":true})"
                                                           "\n");
  addLoggingTool("xdg-open");
  env_.set("QUILLON_ANDROID_APP", "1");
  EXPECT_EQ(call("POST", "/api/open-recordings").body,
            R"({"message":"Recordings are stored locally at: )" + recordingsDir() +
                R"(","ok":true})"
                "\n");
}

TEST_F(OpenRecordingsTest, FailuresAreReported) {
  env_.set("PATH", bin_);
  addTool("xdg-open", "#!/nonexistent/interpreter\n");
  expectText(call("POST", "/api/open-recordings"), 500,
             "start xdg-open: No such file or directory\n");

  fs::remove_all(data_.home() + "/Quillon");
  writeFile(data_.home() + "/Quillon", "a file");
  expectText(call("POST", "/api/open-recordings"), 500,
             "mkdir " + data_.home() + "/Quillon: Not a directory\n");
}

// The exit signal closes once per process, so this runs in a child process of its own: the other
// tests' signal stays open whatever order they run in.
TEST_F(ControlServerTest, ExitAnswersThenClosesTheSignalOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitRouteClosesTheSignal(), ::testing::ExitedWithCode(0), "exit signal closed once");
}

}  // namespace
}  // namespace quillon
