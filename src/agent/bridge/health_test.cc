#include "bridge/health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cloud/token.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"
#include "process/test_data_dir.h"
#include "support/env.h"
#include "support/fake_request.h"

namespace quillon {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::programDataDir();
    config().DeviceName.clear();
    config().AccountEmail.clear();
    config().DeviceToken.clear();
    storeToken("");
    updateStatus([](StatusRecord& s) { s = StatusRecord{}; });
    env_.set("QUILLON_ANDROID_APP", std::nullopt);
  }

  static FakeResponse get(void (*handler)(HttpRequest&, HttpResponse&), FakeRequest request) {
    FakeResponse response;
    handler(request, response);
    return response;
  }

  static std::string healthBody(const std::string& values) {
    return "{\"account_email\":\"\",\"cloud_connected\":false,\"device_name\":\"\","
           "\"direct_executable\":true,\"ok\":true," +
           values +
           ",\"public_recordings\":\"\",\"radio_bridge\":true,\"recorder\":true,"
           "\"recordings_dir\":\"" +
           recordingsDir() + "\",\"version\":\"30.0.0\",\"volume\":\"V30E\"}\n";
  }

  testing::ScopedEnv env_;
};

TEST_F(HealthTest, FirstStartValues) {
  FakeResponse response = get(healthHandler, FakeRequest("GET", "/health"));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.body(), healthBody("\"paired\":false,\"platform\":\"linux\""));
  EXPECT_EQ(recordingsDir(), testing::programDataDir().home() + "/Quillon/recordings");
  // Without an Origin the CORS headers stand but no origin is echoed.
  EXPECT_EQ(response.header("Vary"), "Origin");
  EXPECT_EQ(response.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(response.header("Cross-Origin-Resource-Policy"), "cross-origin");
  EXPECT_FALSE(response.hasHeader("Access-Control-Allow-Origin"));
}

TEST_F(HealthTest, ReportsPairingNamesAndCloud) {
  config().DeviceName = "Kitchen <PC>";
  config().AccountEmail = "a@b.example";
  config().DeviceToken = std::string(32, 'x');
  storeToken(std::string(32, 'x'));
  updateStatus([](StatusRecord& s) {
    s.cloudOk = true;
    s.lastError = "not shown";
    s.lastUpload = "2024-01-02T03:04:05+01:00";
  });
  env_.set("QUILLON_ANDROID_APP", "1");
  FakeRequest request("POST", "/health");
  request.withHeader("Origin", settings().cloudWebOrigin);
  FakeResponse response = get(healthHandler, request);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), settings().cloudWebOrigin);
  EXPECT_EQ(response.body(),
            "{\"account_email\":\"a@b.example\",\"cloud_connected\":true,"
            "\"device_name\":\"Kitchen \\u003cPC\\u003e\",\"direct_executable\":true,\"ok\":true,"
            "\"paired\":true,\"platform\":\"android\",\"public_recordings\":\"\","
            "\"radio_bridge\":true,\"recorder\":true,\"recordings_dir\":\"" +
                recordingsDir() + "\",\"version\":\"30.0.0\",\"volume\":\"V30E\"}\n");
}

TEST_F(HealthTest, EveryChangingValueShowsInTheNextReplyOfTheSameThread) {
  const std::string first = get(healthHandler, FakeRequest("GET", "/health")).body();
  EXPECT_EQ(first, healthBody("\"paired\":false,\"platform\":\"linux\""));
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string expected;  // a piece of the next reply
  };
  const std::vector<Case> cases = {
      {"device name", [] { config().DeviceName = "Den"; }, "\"device_name\":\"Den\""},
      {"account", [] { config().AccountEmail = "a@b.c"; }, "\"account_email\":\"a@b.c\""},
      {"cloud", [] { updateStatus([](StatusRecord& s) { s.cloudOk = true; }); },
       "\"cloud_connected\":true"},
      {"pairing", [] { storeToken(std::string(32, 'k')); }, "\"paired\":true"},
      {"platform", [] { setenv("QUILLON_ANDROID_APP", "1", 1); }, "\"platform\":\"android\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_NE(get(healthHandler, FakeRequest("GET", "/health")).body().find(c.expected),
              std::string::npos);
  }
}

TEST_F(HealthTest, TokenLengthDecidesPaired) {
  struct Case {
    size_t bytes;
    const char* paired;
    const char* tokenLine;
  };
  const Case cases[] = {
      {0, "false", "<p><b>Token:</b> not configured</p>"},
      {31, "false", "<p><b>Token:</b> not configured</p>"},
      {32, "true", "<p><b>Token:</b> configured</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    config().DeviceToken = std::string(c.bytes, 'k');
    storeToken(std::string(c.bytes, 'k'));
    EXPECT_EQ(get(healthHandler, FakeRequest("GET", "/health")).body(),
              healthBody(std::string("\"paired\":") + c.paired + ",\"platform\":\"linux\""));
    EXPECT_NE(get(statusHandler, FakeRequest("GET", "/status")).body().find(c.tokenLine),
              std::string::npos);
  }
}

TEST_F(HealthTest, DeniedOriginAndPreflightWriteNoJson) {
  FakeRequest denied("GET", "/health");
  denied.withHeader("Origin", "http://evil.example");
  FakeResponse response = get(healthHandler, denied);
  EXPECT_EQ(response.status(), 403);
  EXPECT_EQ(response.body(), "origin denied\n");
  EXPECT_EQ(response.sends, 1);

  FakeRequest preflight("OPTIONS", "/health");
  preflight.withHeader("Origin", "http://localhost");
  response = get(healthHandler, preflight);
  EXPECT_EQ(response.status(), 204);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response.sends, 1);
}

TEST_F(HealthTest, StatusPageShowsFactsInOrder) {
  updateStatus([](StatusRecord& s) {
    s.lastError = "upload failed: <b>\"x\" & 'y'</b>";
    s.lastUpload = "2024-05-06T07:08:09+02:00";
    s.cloudOk = true;
  });
  // The cloud link is fixed, whatever the configured API address.
  const std::string cloudURL = config().CloudURL;
  config().CloudURL = "https://other.example/api";
  FakeResponse response = get(statusHandler, FakeRequest("GET", "/status"));
  config().CloudURL = cloudURL;

  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(response.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_FALSE(response.hasHeader("Cache-Control"));
  EXPECT_FALSE(response.hasHeader("Vary"));
  const std::string& page = response.body();
  const std::string expected[] = {
      "<title>Quillon Agent</title>",
      "<h1>Quillon Agent V30E</h1>",
      "<p><b>Status:</b> running</p>",
      std::string("<p><b>Platform:</b> linux / ") + kBuildArch + "</p>",
      "<p><b>Token:</b> not configured</p>",
      "<p><b>Cloud:</b> true</p>",
      "<p><b>Last upload:</b> 2024-05-06T07:08:09+02:00</p>",
      "<p><b>Last error:</b> upload failed: &lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;</p>",
      "<p><b>Recordings:</b> " + recordingsDir() + "</p>",
      "<p><a href=\"/setup\">Set / replace device token</a></p>",
      "<p><a href=\"" + settings().cloudWebOrigin + "/quillon/\">Open Quillon Cloud</a></p>",
  };
  size_t at = 0;
  for (const std::string& part : expected) {
    const size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << page;
    at = found + part.size();
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  for (const char* colour :
       {"#081016", "#d7faff", "#54efff", "760px", "#0d1d27", "1px solid #1a6774", "12px"}) {
    EXPECT_NE(page.find(colour), std::string::npos) << colour;
  }
}

}  // namespace
}  // namespace quillon
