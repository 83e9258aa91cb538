#include "devcloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "dashboard.h"
#include "embedded/radio_panel.html.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "support/local_server.h"

namespace quillon::devcloud {
namespace {

// A development cloud on a loopback port, with a clock the test moves by hand.
class DevCloudTest : public ::testing::Test {
 protected:
  DevCloudTest() {
    DevCloudOptions options;
    options.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
             std::chrono::seconds(clockSeconds_.load());
    };
    server_ = std::make_unique<testing::LocalServer>(devCloudRouter(options));
  }

  HttpReply call(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt, HttpHeaders headers = {}) {
    return testing::fetch(method, server_->url(path), std::move(body), std::move(headers));
  }

  HttpReply api(const std::string& method, const std::string& endpoint, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
    HttpHeaders headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (body) headers.emplace_back("Content-Type", "application/json");
    return call(method, std::string(kApiPrefix) + endpoint, std::move(body), headers);
  }

  HttpReply control(const std::string& path, const Json& body) {
    return call("POST", path, encodeJSON(body), {{"Content-Type", "application/json"}});
  }

  // Pairs a device and yields its token.
  std::string pairDevice(const std::string& name = "Desk",
                         const std::string& installation = "inst-1") {
    HttpReply reply = api("POST", "agent/pair", "",
                          encodeJSON(Json{{"email", "me@example.com"},
                                          {"password", "secret"},
                                          {"installation_id", installation},
                                          {"device_name", name},
                                          {"platform", "linux"},
                                          {"hostname", name},
                                          {"agent_version", "30.0.0"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body).value("device_token", "");
  }

  Json deviceState(const std::string& token) {
    HttpReply reply = call("GET", "/devcloud/device?token=" + token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body);
  }

  // Signs a browser in with a fresh ticket and yields its Cookie header value.
  std::string signIn(const std::string& token) {
    HttpReply ticket = api("POST", "agent/dashboard-ticket", token);
    HttpReply login = call("GET", std::string(kApiPrefix) + "agent/dashboard-login?ticket=" +
                                      Json::parse(ticket.body).value("ticket", ""));
    EXPECT_EQ(login.status, 303);
    const std::string cookie = headerValue(login.headers, "Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  std::atomic<int64_t> clockSeconds_{0};
  // Last: it is closed first, so no handler reads the clock after it ends.
  std::unique_ptr<testing::LocalServer> server_;
};

TEST_F(DevCloudTest, Pairing) {
  struct Case {
    const char* name;
    std::string body;
    long wantStatus;
    std::string wantError;
  };
  const Case cases[] = {
      {"accepted", R"({"email":"a@b.example","password":"pw","device_name":"Desk"})", 200, ""},
      {"refused password", R"({"email":"a@b.example","password":"wrong"})", 401,
       "invalid_credentials"},
      {"no e-mail", R"({"email":"","password":"pw"})", 400, "missing_credentials"},
      {"no password", R"({"email":"a@b.example"})", 400, "missing_credentials"},
      {"not json", "email=a", 400, "invalid_json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = api("POST", "agent/pair", "", c.body);
    EXPECT_EQ(reply.status, c.wantStatus);
    const Json body = Json::parse(reply.body);
    if (c.wantError.empty()) {
      EXPECT_EQ(body["ok"], true);
      EXPECT_EQ(body["device_token"].get<std::string>().size(), 48u);
      EXPECT_EQ(body["device"]["name"], "Desk");
      EXPECT_EQ(body["account"]["email"], "a@b.example");
    } else {
      EXPECT_EQ(body["ok"], false);
      EXPECT_EQ(body["error"], c.wantError);
    }
  }
}

TEST_F(DevCloudTest, PairingAgainRevokesTheOldToken) {
  const std::string first = pairDevice("Desk", "inst-1");
  const std::string second = pairDevice("Desk renamed", "inst-1");
  const std::string other = pairDevice("Laptop", "inst-2");
  EXPECT_NE(first, second);
  EXPECT_EQ(api("GET", "agent/identity", first).status, 401);
  EXPECT_EQ(Json::parse(api("GET", "agent/identity", second).body),
            Json::parse(R"({"ok":true,"device":{"id":"d1","name":"Desk renamed"},)"
                        R"("account":{"email":"me@example.com"}})"));
  EXPECT_EQ(deviceState(other)["id"], "d2");
}

TEST_F(DevCloudTest, DeviceEndpointsNeedAKnownToken) {
  pairDevice();
  struct Case {
    const char* method;
    const char* endpoint;
  };
  const Case cases[] = {
      {"GET", "agent/identity"}, {"POST", "agent/dashboard-ticket"}, {"POST", "ingest"},
      {"GET", "agent/jobs"},     {"POST", "agent/jobs/result"},      {"GET", "agent/config"},
      {"POST", "agent/speed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    for (const std::string token : {"", "0123456789abcdef0123456789abcdef"}) {
      HttpReply reply = api(c.method, c.endpoint, token,
                            c.method == std::string("POST") ? std::optional("{}") : std::nullopt);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body,
                R"({"error":"unauthorized","message":"unknown device token","ok":false})");
    }
  }
}

TEST_F(DevCloudTest, WrongMethodIsRefused) {
  const std::string token = pairDevice();
  struct Case {
    std::string method, path, allow;
  };
  const std::string api = kApiPrefix;
  for (const Case& c : std::vector<Case>{
           {"POST", api + "agent/jobs", "GET"},
           {"GET", api + "agent/pair", "POST"},
           {"get", api + "agent/identity", "GET"},
           {"PUT", "/dashboard", "GET"},
           {"GET", "/dashboard/job", "POST"},
           {"DELETE", "/devcloud/devices", "GET"},
           {"GET", "/devcloud/failures", "POST"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply reply = call(c.method, c.path, std::nullopt, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(headerValue(reply.headers, "Allow"), c.allow);
    EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"error":"method_not_allowed","ok":false})");
  }
  EXPECT_EQ(Json::parse(call("GET", "/devcloud/device?token=" + token).body)["calls"].size(), 0u);
}

TEST_F(DevCloudTest, PagesAreNeitherStoredNorSniffedNorFramed) {
  HttpReply reply = call("GET", std::string(kApiPrefix) + "agent/dashboard-login?ticket=nope");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
  EXPECT_EQ(headerValue(reply.headers, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headerValue(reply.headers, "X-Frame-Options"), "DENY");
  EXPECT_EQ(headerValue(reply.headers, "Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_NE(reply.body.find("This sign-in link is not valid."), std::string::npos);
}

TEST_F(DevCloudTest, DashboardTicketRoundTrip) {
  const std::string token = pairDevice("Desk <1>");
  HttpReply ticketReply = api("POST", "agent/dashboard-ticket", token);
  ASSERT_EQ(ticketReply.status, 200);
  const std::string ticket = Json::parse(ticketReply.body)["ticket"];
  EXPECT_EQ(ticket.size(), 48u);
  const std::string login = std::string(kApiPrefix) + "agent/dashboard-login?ticket=" + ticket;

  HttpReply first = call("GET", login);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(headerValue(first.headers, "Location"), "/dashboard");
  const std::string setCookie = headerValue(first.headers, "Set-Cookie");
  EXPECT_NE(setCookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << setCookie;
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  HttpReply page = call("GET", "/dashboard", std::nullopt, {{"Cookie", "x=1; " + cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Desk &lt;1&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.body.find(embedded::radio_panel_html), std::string::npos);
  EXPECT_NE(page.body.find(R"(action="/dashboard/job")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(action="/dashboard/speed")"), std::string::npos);

  struct Refusal {
    const char* name;
    std::string target;
    long wantStatus;
    std::string wantText;
  };
  const Refusal refusals[] = {
      {"used ticket", login, 403, "This sign-in link has already been used."},
      {"unknown ticket", std::string(kApiPrefix) + "agent/dashboard-login?ticket=nope", 403,
       "This sign-in link is not valid."},
      {"no session", "/dashboard", 401, "This browser is not signed in to a device."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    HttpReply reply = call("GET", r.target);
    EXPECT_EQ(reply.status, r.wantStatus);
    EXPECT_NE(reply.body.find(r.wantText), std::string::npos) << reply.body;
  }
}

TEST_F(DevCloudTest, TicketExpiresAfterSixtySeconds) {
  const std::string token = pairDevice();
  const std::string ticket =
      Json::parse(api("POST", "agent/dashboard-ticket", token).body)["ticket"];
  clockSeconds_ = 61;
  HttpReply reply = call("GET", std::string(kApiPrefix) + "agent/dashboard-login?ticket=" + ticket);
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("This sign-in link has expired."), std::string::npos);
}

TEST_F(DevCloudTest, JobRoundTrip) {
  const std::string token = pairDevice();
  EXPECT_EQ(control("/devcloud/jobs",
                    {{"token", token}, {"type", "ping"}, {"request", {{"host", "1.1.1.1"}}}})
                .body,
            R"({"id":1,"ok":true})");
  EXPECT_EQ(control("/devcloud/jobs", {{"token", token}, {"id", 17}, {"type", "trace"}}).body,
            R"({"id":17,"ok":true})");
  EXPECT_EQ(control("/devcloud/jobs", {{"token", token}, {"id", 17}, {"type", "trace"}}).status,
            400);
  EXPECT_EQ(control("/devcloud/jobs", {{"token", token}}).status, 400);

  HttpReply poll = api("GET", "agent/jobs", token);
  EXPECT_EQ(poll.body, R"({"jobs":[{"id":1,"request":{"host":"1.1.1.1"},"type":"ping"},)"
                       R"({"id":17,"request":{},"type":"trace"}]})");
  EXPECT_EQ(api("GET", "agent/jobs", token).body, R"({"jobs":[]})");

  struct Post {
    std::string body;
    long wantStatus;
  };
  const Post posts[] = {
      {R"({"id":17,"ok":false,"result":{"error":"invalid host"}})", 200},
      {R"({"id":17,"ok":false,"result":{"error":"invalid host"}})", 404},  // answered already
      {R"({"id":99,"ok":true,"result":{}})", 404},
      {R"({"id":1,"ok":"yes","result":{}})", 400},
      {R"({"id":1,"ok":true,"result":[]})", 400},
      {"[]", 400},
  };
  for (const Post& p : posts) {
    SCOPED_TRACE(p.body);
    EXPECT_EQ(api("POST", "agent/jobs/result", token, p.body).status, p.wantStatus);
  }

  const Json state = deviceState(token);
  EXPECT_EQ(state["sent_jobs"],
            Json::parse(R"([{"id":1,"request":{"host":"1.1.1.1"},"type":"ping"}])"));
  ASSERT_EQ(state["job_results"].size(), 1u);
  const Json& result = state["job_results"][0];
  EXPECT_EQ(result["id"], 17);
  EXPECT_EQ(result["type"], "trace");
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["result"], Json::parse(R"({"error":"invalid host"})"));
  EXPECT_EQ(result["body"], R"({"id":17,"ok":false,"result":{"error":"invalid host"}})");
  EXPECT_EQ(state["calls"]["agent/jobs"], 2);
  // The last post is refused before its token is looked at.
  EXPECT_EQ(state["calls"]["agent/jobs/result"], 5);
}

TEST_F(DevCloudTest, DashboardFormsQueueJobsAndSetSpeedSettings) {
  const std::string token = pairDevice();
  const std::string cookie = signIn(token);
  const HttpHeaders form = {{"Cookie", cookie},
                            {"Content-Type", "application/x-www-form-urlencoded"}};
  HttpReply queued = call("POST", "/dashboard/job", "type=ping&host=9.9.9.9&count=3", form);
  EXPECT_EQ(queued.status, 303);
  EXPECT_EQ(call("POST", "/dashboard/job", "type=PING", form).status, 400);
  EXPECT_EQ(call("POST", "/dashboard/job", "type=ping", {}).status, 401);
  EXPECT_EQ(api("GET", "agent/jobs", token).body,
            R"({"jobs":[{"id":1,"request":{"count":3,"host":"9.9.9.9"},"type":"ping"}]})");

  EXPECT_EQ(api("GET", "agent/config", token).body,
            R"({"speed_auto":false,"speed_interval":"30m","speed_live":false})");
  EXPECT_EQ(call("POST", "/dashboard/speed", "speed_auto=1&speed_interval=2h", form).status, 303);
  EXPECT_EQ(api("GET", "agent/config", token).body,
            R"({"speed_auto":true,"speed_interval":"2h","speed_live":false})");
  EXPECT_EQ(control("/devcloud/speed-settings",
                    {{"token", token}, {"settings", {{"speed_live", true}, {"extra", 1}}}})
                .status,
            200);
  EXPECT_EQ(api("GET", "agent/config", token).body, R"({"extra":1,"speed_live":true})");
}

TEST_F(DevCloudTest, IngestKeepsTheLastHundredRecords) {
  const std::string token = pairDevice();
  for (int i = 1; i <= 101; ++i) {
    ASSERT_EQ(api("POST", "ingest", token, encodeJSON(Json{{"n", i}})).body, R"({"ok":true})");
  }
  EXPECT_EQ(api("POST", "ingest", token, "[1]").status, 400);
  EXPECT_EQ(api("POST", "agent/speed", token, R"({"ts":5,"mode":"auto"})").status, 200);
  const Json state = deviceState(token);
  ASSERT_EQ(state["telemetry"].size(), 100u);
  EXPECT_EQ(state["telemetry"][0]["record"]["n"], 2);
  EXPECT_EQ(state["telemetry"][99]["record"]["n"], 101);
  EXPECT_EQ(state["telemetry"][99]["received_at"], 1'800'000'000.0);
  EXPECT_EQ(state["speed_results"][0]["record"], Json::parse(R"({"ts":5,"mode":"auto"})"));
}

TEST_F(DevCloudTest, IngestPlacesChartPointsByTheirOwnTime) {
  const std::string token = pairDevice();
  // The third arrives late, from an agent's backlog; the fourth has no sample time.
  for (const Json& sample : {Json{{"ts", 100.0}, {"online", true}, {"latency", 12.5}, {"loss", 0}},
                             Json{{"ts", 130.0}, {"online", true}, {"latency", 14}, {"loss", 0}},
                             Json{{"ts", 110.0}, {"online", false}, {"latency", nullptr},
                                  {"loss", 100}},
                             Json{{"online", true}}}) {
    ASSERT_EQ(api("POST", "ingest", token, encodeJSON(Json{{"sample", sample}})).status, 200);
  }
  const Json state = deviceState(token);
  EXPECT_EQ(state["telemetry"].size(), 4u);
  EXPECT_EQ(state["telemetry"][2]["record"]["sample"]["ts"], 110.0);
  EXPECT_EQ(state["history"],
            Json::parse(R"([{"latency":12.5,"loss":0,"online":true,"ts":100.0},)"
                        R"({"latency":null,"loss":100,"online":false,"ts":110.0},)"
                        R"({"latency":14,"loss":0,"online":true,"ts":130.0}])"));
}

TEST_F(DevCloudTest, InjectedFailures) {
  const std::string token = pairDevice();
  EXPECT_EQ(control("/devcloud/failures",
                    {{"endpoint", "agent/jobs"}, {"status", 503}, {"count", 2}, {"body", "down"}})
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    HttpReply failed = api("GET", "agent/jobs", token);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, "down");
  }
  EXPECT_EQ(api("GET", "agent/jobs", token).status, 200);

  control("/devcloud/failures", {{"endpoint", "agent/pair"}, {"status", 500}});
  EXPECT_EQ(api("POST", "agent/pair", "", R"({"email":"a","password":"b"})").body,
            R"({"error":"injected_failure","ok":false})");

  const Json refused[] = {{{"endpoint", "agent/nothing"}},
                          {{"endpoint", "agent/jobs"}, {"status", 99}},
                          {{"endpoint", "agent/jobs"}, {"count", -1}},
                          {{"endpoint", "agent/jobs"}, {"status", "500"}}};
  for (const Json& body : refused) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(control("/devcloud/failures", body).status, 400);
  }
}

TEST_F(DevCloudTest, ControlInterfaceNeedsJSON) {
  const std::string token = pairDevice();
  HttpReply reply =
      call("POST", "/devcloud/jobs", R"({"type":"ping"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(reply.status, 415);
  EXPECT_EQ(call("GET", "/devcloud/device?token=unknown").status, 404);
  EXPECT_EQ(Json::parse(call("GET", "/devcloud/devices").body)["devices"][0]["name"], "Desk");
}

TEST_F(DevCloudTest, HostMustNameThisMachine) {
  struct Case {
    std::string host;
    long wantStatus;
  };
  const Case cases[] = {{"127.0.0.1:8780", 200},
                        {"localhost", 200},
                        {"[::1]:80", 200},
                        {"evil.example:8780", 403},
                        {"localhost.evil.example", 403},
                        {"127.0.0.2", 403},
                        {"localhost:x", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HttpReply reply = call("GET", "/devcloud/devices", std::nullopt, {{"Host", c.host}});
    EXPECT_EQ(reply.status, c.wantStatus);
    if (c.wantStatus == 403) {
      EXPECT_EQ(reply.body, "host denied\n");
    }
  }
}

TEST(DashboardTest, EscapesWhatTheAgentSent) {
  Device device;
  device.name = "<b>Desk</b>";
  device.telemetry.push_back(
      {1, Json::parse(R"({"wifi":{"connected":true,"ssid":"<script>x</script>"},)"
                      R"("sample":{"online":true,"latency":12.5,"probes":[]}})")});
  const std::string page = dashboardPage(device);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("12.5 ms"), std::string::npos);
  EXPECT_EQ(page.find("<b>Desk"), std::string::npos);
}

TEST(DashboardTest, ChartsLatencyAndLossWithOutagesShaded) {
  Device device;
  EXPECT_NE(livePanels(device).find("Not enough telemetry for a chart yet."), std::string::npos);
  for (int i = 0; i < 12; ++i) {
    const bool online = i < 4 || i >= 7;
    device.history.push_back({1000.0 + 10 * i, online,
                              online ? std::optional<double>(10 + i) : std::nullopt,
                              online ? 0.0 : 100.0});
  }
  const std::string panels = livePanels(device);
  size_t shaded = 0;
  for (size_t at = 0; (at = panels.find(R"(class="outage")", at)) != std::string::npos; ++at) {
    ++shaded;
  }
  EXPECT_EQ(shaded, 3u);
  EXPECT_NE(panels.find("12 records by their own time"), std::string::npos);
  EXPECT_NE(panels.find("offline (1 outage)"), std::string::npos);
  EXPECT_NE(panels.find("30 ms</text>"), std::string::npos);  // the latency scale
}

TEST(DashboardTest, ShowsJobResultsNewestFirst) {
  Device device;
  device.results.push_back({1, "ping", Json::object(), true,
                            Json::parse(R"({"sent":4,"received":3,"loss":25,"avg":0.0425})"), 1,
                            ""});
  device.results.push_back(
      {2, "trace", Json::object(), false, Json::parse(R"({"error":"invalid host"})"), 2, ""});
  const std::string panels = livePanels(device);
  const size_t refused = panels.find("refused: invalid host");
  const size_t ping = panels.find("3 of 4 answered, loss 25.0 %, avg 0.04 ms");
  ASSERT_NE(refused, std::string::npos);
  ASSERT_NE(ping, std::string::npos);
  EXPECT_LT(refused, ping);
}

}  // namespace
}  // namespace quillon::devcloud
