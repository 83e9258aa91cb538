#include "gui_other/report_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "gui_other/control_server.h"
#include "history/store.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "process/config.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/test_data_dir.h"
#include "support/files.h"
#include "support/local_server.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// The Control Center on a free port, over a fresh data directory, no plan set.
class ReportRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config().ContractedDownMbps = 0;
    config().ContractedUpMbps = 0;
    config().DeviceName = "study <pc>";
    ASSERT_TRUE(saveConfig().ok());
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    control_ = startControlServer(std::move(*listener));
  }
  void TearDown() override {
    control_.reset();
    closeLog();
    updateConfig([](Config& c) {
      c.DeviceName.clear();
      c.ContractedDownMbps = 0;
      c.ContractedUpMbps = 0;
    });
  }

  HttpReply call(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt, HttpHeaders headers = {}) {
    if (headerValue(headers, "Host").empty()) headers.emplace_back("Host", "127.0.0.1:8766");
    return testing::fetch(method, fmt::format("http://127.0.0.1:{}{}", port_, path),
                          std::move(body), std::move(headers));
  }

  testing::TestDataDir data_;
  int port_ = 0;
  std::unique_ptr<ControlServer> control_;
};

TEST_F(ReportRoutesTest, ABadSpanIsRefusedWithItsError) {
  const struct {
    std::string path;
    std::string method;
    int status;
    std::string body;
  } cases[] = {
      {"/api/report", "GET", 400, "range must be one of 1h, 24h, 7d, 30d\n"},
      {"/api/report?range=14d", "GET", 400, "range must be one of 1h, 24h, 7d, 30d\n"},
      {"/api/report?range=7d&from=2026-01-01", "GET", 400, "give either range or from and to\n"},
      {"/api/report?from=2026-01-01", "GET", 400, "from and to go together\n"},
      {"/api/report?from=2026-01-01&to=2026-02-30", "GET", 400,
       "to must be a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ)\n"},
      {"/api/report?from=2026-01-09&to=2026-01-02", "GET", 400, "from must be before to\n"},
      {"/api/report?range=7d", "POST", 405, "method\n"},
      {"/api/plan", "DELETE", 405, "method\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpReply reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
  }
}

TEST_F(ReportRoutesTest, TheReportOfASpanNamesTheDeviceAndTheRange) {
  const double now = unixNow();
  HistoryRecord r;
  r.ts = now - 100;
  r.online = false;
  ASSERT_TRUE(appendHistory(historyDir(), r).ok());
  r.ts = now - 50;
  r.online = true;
  r.latency = 12;
  r.loss = 0;
  ASSERT_TRUE(appendHistory(historyDir(), r).ok());
  const HttpReply reply = call("GET", "/api/report?range=7d");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto report = parseJSON(reply.body);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ((*report)["device_name"], "study <pc>");
  EXPECT_EQ((*report)["range"], "7d");
  EXPECT_NEAR((*report)["to"].get<double>() - (*report)["from"].get<double>(), 7 * 86400, 1e-3);
  ASSERT_EQ((*report)["outages"].size(), 1u);
  EXPECT_EQ((*report)["outages"][0]["start"], now - 100);
  EXPECT_EQ((*report)["outages"][0]["end"], now - 50);
  EXPECT_EQ((*report)["speed"]["plan"], nullptr);

  const HttpReply byDates = call("GET", "/api/report?from=2026-01-01&to=2026-01-31");
  ASSERT_EQ(byDates.status, 200) << byDates.body;
  EXPECT_EQ((*parseJSON(byDates.body))["range"], "");
}

struct PlanCase {
  std::string body;
  int status;
  std::string reply;  // the body, without its newline
  double down;        // the rates afterwards, in memory and in the file (0: left out)
  double up;
};

TEST_F(ReportRoutesTest, ThePlanIsSavedOnlyWhenValid) {
  const std::string refused = kContractedRateError;
  const PlanCase cases[] = {
      {R"({"contracted_down_mbps":250,"contracted_up_mbps":40.5})", 200,
       R"({"contracted_down_mbps":250.0,"contracted_up_mbps":40.5})", 250, 40.5},
      {R"({"contracted_up_mbps":20})", 200,
       R"({"contracted_down_mbps":250.0,"contracted_up_mbps":20.0})", 250, 20},
      {R"({"contracted_down_mbps":100000,"contracted_up_mbps":0})", 200,
       R"({"contracted_down_mbps":100000.0,"contracted_up_mbps":0.0})", 100000, 0},
      {R"({"contracted_down_mbps":100000.5})", 400, refused, 100000, 0},
      {R"({"contracted_down_mbps":50,"contracted_up_mbps":-1})", 400, refused, 100000, 0},
      {R"({"contracted_down_mbps":"50"})", 400, refused, 100000, 0},
      {R"({"contracted_down_mbps":true})", 400, refused, 100000, 0},
      {R"({"contracted_down_mbps":1e999})", 400, "bad request", 100000, 0},
      {"[50]", 400, "bad request", 100000, 0},
      {"down=50", 400, "bad request", 100000, 0},
      {"{}", 200, R"({"contracted_down_mbps":100000.0,"contracted_up_mbps":0.0})", 100000, 0},
      {R"({"contracted_down_mbps":null,"contracted_up_mbps":8})", 200,
       R"({"contracted_down_mbps":0.0,"contracted_up_mbps":8.0})", 0, 8},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply reply = call("POST", "/api/plan", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply + "\n");
    EXPECT_EQ(readConfig().ContractedDownMbps, c.down);
    EXPECT_EQ(readConfig().ContractedUpMbps, c.up);
    const auto file = parseJSON(readFile(configPath()));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->value("contracted_down_mbps", 0.0), c.down);
    EXPECT_EQ(file->contains("contracted_down_mbps"), c.down > 0);
    EXPECT_EQ(file->value("contracted_up_mbps", 0.0), c.up);
    EXPECT_EQ(file->contains("contracted_up_mbps"), c.up > 0);
  }
  const HttpReply read = call("GET", "/api/plan");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "{\"contracted_down_mbps\":0.0,\"contracted_up_mbps\":8.0}\n");
  const auto report = parseJSON(call("GET", "/api/report?range=7d").body);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ((*report)["speed"]["plan"], Json({{"down_mbps", nullptr}, {"up_mbps", 8}}));
}

TEST_F(ReportRoutesTest, ThePlanKeepsTheOriginRulesAndASaveThatFailsChangesNothing) {
  const HttpReply crossOrigin = call("POST", "/api/plan", R"({"contracted_down_mbps":50})",
                                     {{"Origin", "https://evil.example"}});
  EXPECT_EQ(crossOrigin.status, 403);
  EXPECT_EQ(crossOrigin.body, "origin denied\n");
  const HttpReply otherSite =
      call("GET", "/api/report?range=7d", std::nullopt, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(otherSite.status, 403);
  const HttpReply foreignHost =
      call("GET", "/api/plan", std::nullopt, {{"Host", "evil.example:8766"}});
  EXPECT_EQ(foreignHost.status, 403);
  EXPECT_EQ(readConfig().ContractedDownMbps, 0);

  fs::create_directory(configPath() + ".tmp");
  const HttpReply failed = call("POST", "/api/plan", R"({"contracted_down_mbps":50})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "Could not save settings: open " + configPath() + ".tmp: Is a directory\n");
  EXPECT_EQ(readConfig().ContractedDownMbps, 0);
}

TEST_F(ReportRoutesTest, ThePageIsFilledInAndLinkedFromTheOtherPages) {
  const HttpReply page = call("GET", "/report", std::nullopt, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(headerValue(page.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(page.headers, "Cache-Control"), "no-store");
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_NE(page.body.find("max=\"100000\""), std::string::npos);
  EXPECT_NE(page.body.find("@page{size:A4"), std::string::npos);
  for (const char* path : {"/", "/history"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(call("GET", path).body.find("href=\"/report\""), std::string::npos);
  }
}

}  // namespace
}  // namespace quillon
