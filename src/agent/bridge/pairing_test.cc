#include "bridge/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "bridge/health.h"
#include "bridge/origin.h"
#include "embedded/bridge_page.css.h"
#include "platform/http_client.h"
#include "cloud/token.h"
#include "platform/json.h"
#include "platform/random.h"
#include "process/config.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"
#include "process/test_data_dir.h"
#include "process/trigger.h"
#include "support/fake_request.h"
#include "support/files.h"
#include "support/https_cloud.h"
#include "support/recording_server.h"

namespace quillon {
namespace {

using testing::CannedReply;
using testing::HttpsTestCloud;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::GuardedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

const std::string kToken(40, 'T');
constexpr char kLoopbackPeer[] = "127.0.0.1:40000";

std::string jsonLine(const Json& value) { return encodeJSON(value) + "\n"; }

Json readConfigFile() {
  Result<Json> parsed = parseJSON(testing::readFile(configPath()));
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? *parsed : Json();
}

// A fake cloud on loopback that answers every request with `reply_`, and a fresh unpaired agent.
class PairingTest : public ::testing::Test {
 protected:
  PairingTest()
      : cloud_([this](const RecordedRequest&, HttpResponse& response) {
          reply_.sendTo(response);
        }) {}

  void SetUp() override {
    testing::programDataDir();
    csrf_ = randomToken(24);
    setCsrfToken(csrf_);
    Config& cfg = config();
    cfg.CloudURL = cloud_.baseURL() + "/quillon/api";
    cfg.DeviceToken.clear();
    cfg.AccountEmail.clear();
    cfg.DeviceName.clear();
    storeToken("");
    ASSERT_TRUE(saveConfig().ok());
    updateStatus([](StatusRecord& s) { s = StatusRecord{}; });
    triggers_ = 0;
    setTriggerTelemetry([this] { ++triggers_; });
    hostName_ = "test-host";
    machineHostName_ = settings().hostName;
    settings().hostName = [this] { return hostName_; };
  }

  void TearDown() override {
    setTriggerTelemetry([] {});
    settings().hostName = machineHostName_;
    std::filesystem::remove_all(configPath() + ".tmp");
  }

  // Makes the next saveConfig fail: a directory stands where its temporary file goes.
  static void breakSaving() { ASSERT_EQ(mkdir((configPath() + ".tmp").c_str(), 0700), 0); }

  FakeResponse call(void (*handler)(HttpRequest&, HttpResponse&), FakeRequest request) {
    FakeResponse response;
    handler(request, response);
    EXPECT_EQ(response.sends, 1);
    return response;
  }

  FakeResponse pair(const std::string& body, const char* peer = kLoopbackPeer) {
    return call(pairHandler, FakeRequest("POST", "/api/pair", peer).withBody(body));
  }

  Json pairBody(const std::string& email, const std::string& password,
                const std::string& deviceName = "") {
    return Json{
        {"csrf", csrf_}, {"email", email}, {"password", password}, {"device_name", deviceName}};
  }

  void replyPaired(const std::string& token, const std::string& name = "Cloud Name",
                   const std::string& email = "alice@example.com") {
    reply_.set({200, encodeJSON(Json{{"ok", true},
                                        {"device_token", token},
                                        {"device", {{"name", name}}},
                                        {"account", {{"email", email}}}})});
  }

  GuardedReply reply_;
  RecordingServer cloud_;
  std::string csrf_;
  std::atomic<int> triggers_{0};
  std::string hostName_;
  std::function<std::string()> machineHostName_;
};

TEST_F(PairingTest, PairRefusesBeforeCallingTheCloud) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    const char* peer;
    int wantStatus;
    std::string wantBody;
  };
  const std::string denied = jsonLine(Json{{"error", "local_request_denied"}});
  const std::string required = jsonLine(Json{{"error", "email_and_password_required"}});
  const std::string good = encodeJSON(pairBody("a@b.example", "pw"));
  const Case cases[] = {
      {"empty body", "POST", "", kLoopbackPeer, 403, denied},
      {"malformed", "POST", "{\"csrf\":", kLoopbackPeer, 403, denied},
      {"array", "POST", "[]", kLoopbackPeer, 403, denied},
      {"wrong type", "POST", encodeJSON(Json{{"csrf", csrf_}, {"email", 5}}), kLoopbackPeer, 403,
       denied},
      {"cut off at the limit", "POST",
       "{\"csrf\":\"" + csrf_ + "\",\"email\":\"a@b.example\",\"password\":\"" +
           std::string(kPairBodyLimit, 'p') + "\"}",
       kLoopbackPeer, 403, denied},
      {"remote peer", "POST", good, "192.168.1.5:5000", 403, denied},
      {"wrong token", "POST", encodeJSON(Json{{"csrf", csrf_.substr(1)}}), kLoopbackPeer, 403,
       denied},
      {"spaces-only email", "POST", encodeJSON(pairBody("   ", "pw")), kLoopbackPeer, 400,
       required},
      {"empty password", "POST", encodeJSON(pairBody("a@b.example", "")), kLoopbackPeer, 400,
       required},
      {"no fields", "POST", encodeJSON(Json{{"csrf", csrf_}}), kLoopbackPeer, 400, required},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse response =
        call(pairHandler, FakeRequest(c.method, "/api/pair", c.peer).withBody(c.body));
    EXPECT_EQ(response.status(), c.wantStatus);
    EXPECT_EQ(response.body(), c.wantBody);
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(triggers_, 0);
}

TEST_F(PairingTest, CallBodyCarriesTrimmedLowerCaseEmailAndResolvedName) {
  struct Case {
    const char* name;
    std::string typedName;
    std::string hostName;
    std::string wantName;
  };
  const Case cases[] = {
      {"typed name trimmed", "  Kitchen PC \t", "box", "Kitchen PC"},
      {"host name", "   ", "box-1", "box-1"},
      {"fallback", "", "", "My device"},
  };
  replyPaired(kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostName_ = c.hostName;
    const size_t before = cloud_.requests().size();
    FakeResponse response =
        pair(encodeJSON(pairBody("  Alice@Example.COM \n", " secret pw ", c.typedName)));
    ASSERT_EQ(response.status(), 200) << response.body();
    ASSERT_EQ(cloud_.requests().size(), before + 1);
    const RecordedRequest sent = cloud_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/quillon/api/agent/pair");
    EXPECT_EQ(sent.headers.at("Authorization"), std::nullopt);
    EXPECT_EQ(sent.body, encodeJSON(Json{{"agent_version", "30.0.0"},
                                         {"device_name", c.wantName},
                                         {"email", "alice@example.com"},
                                         {"hostname", c.wantName},
                                         {"installation_id", config().InstallationID},
                                         {"password", " secret pw "},
                                         {"platform", "linux"}}));
  }
}

TEST_F(PairingTest, KeysMatchWithoutRegardToCase) {
  replyPaired(kToken);
  FakeResponse response = pair(encodeJSON(Json{{"CSRF", csrf_},
                                               {"Email", "a@b.example"},
                                               {"PASSWORD", "pw"},
                                               {"Device_Name", "Den"},
                                               {"extra", 1}}));
  ASSERT_EQ(response.status(), 200) << response.body();
  Result<Json> sent = parseJSON(cloud_.requests().back().body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ((*sent)["device_name"], "Den");
  EXPECT_EQ((*sent)["password"], "pw");
}

TEST_F(PairingTest, SuccessStoresSavesAndStartsTelemetry) {
  updateStatus([](StatusRecord& s) { s.lastError = "old failure"; });
  replyPaired(kToken, "Cloud <Name>", "alice@example.com");
  FakeResponse response = pair(encodeJSON(pairBody("alice@example.com", "pw", "Typed")));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), jsonLine(Json{{"account_email", "alice@example.com"},
                                           {"device_name", "Cloud <Name>"},
                                           {"ok", true}}));
  EXPECT_EQ(config().DeviceToken, kToken);
  EXPECT_EQ(currentToken(), kToken);
  EXPECT_EQ(readStatus().lastError, "");
  EXPECT_EQ(triggers_, 1);

  const Json file = readConfigFile();
  EXPECT_EQ(file.value("device_token", ""), kToken);
  EXPECT_EQ(file.value("device_name", ""), "Cloud <Name>");
  EXPECT_EQ(file.value("account_email", ""), "alice@example.com");

  FakeResponse health = call(healthHandler, FakeRequest("GET", "/health"));
  Result<Json> reported = parseJSON(health.body());
  ASSERT_TRUE(reported.ok());
  EXPECT_EQ((*reported)["paired"], true);
  EXPECT_EQ((*reported)["device_name"], "Cloud <Name>");
  EXPECT_EQ((*reported)["account_email"], "alice@example.com");
}

TEST_F(PairingTest, CloudFailuresChangeNothing) {
  struct Case {
    const char* name;
    CannedReply reply;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"refused",
       {401, "{\"error\":\"bad credentials\"}"},
       "HTTP 401: {\"error\":\"bad credentials\"}"},
      {"31-byte token",
       {200, encodeJSON(Json{{"ok", true}, {"device_token", std::string(31, 'x')}})},
       "pairing response was incomplete"},
      {"not ok",
       {200, encodeJSON(Json{{"ok", false}, {"device_token", kToken}})},
       "pairing response was incomplete"},
      {"empty reply", {200, ""}, "pairing response was incomplete"},
      {"device not an object",
       {200, encodeJSON(Json{{"ok", true}, {"device_token", kToken}, {"device", "x"}})},
       "json: cannot read string into field device of type object"},
  };
  config().DeviceName = "Before";
  config().AccountEmail = "before@example.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_.set(c.reply);
    FakeResponse response = pair(encodeJSON(pairBody("a@b.example", "pw")));
    EXPECT_EQ(response.status(), 401);
    EXPECT_EQ(response.body(),
              jsonLine(Json{{"error", "pairing_failed"}, {"message", c.wantMessage}}));
    EXPECT_EQ(currentToken(), "");
    EXPECT_EQ(config().DeviceToken, "");
    EXPECT_EQ(config().DeviceName, "Before");
    EXPECT_EQ(config().AccountEmail, "before@example.com");
  }
  EXPECT_EQ(triggers_, 0);
  EXPECT_EQ(readConfigFile().value("device_token", "?"), "");
}

TEST_F(PairingTest, PasswordGoesOnlyOverHttpsOrToThisComputer) {
  const std::string port = std::to_string(cloud_.port());
  const std::string refusal = jsonLine(
      Json{{"error", "pairing_failed"},
           {"message",
            "pairing needs an HTTPS cloud address; the password is sent only over HTTPS (or to a "
            "cloud on this computer), so it was not sent"}});
  struct Case {
    std::string cloudURL;
    bool sent;  // false: refused before any traffic
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/quillon/api", true},
      {"http://localhost:" + port + "/quillon/api", true},
      {"http://LOCALHOST:" + port + "/quillon/api", true},
      {"http://public.test:" + port + "/quillon/api", false},
      {"http://203.0.113.10:" + port + "/quillon/api", false},
      {"ftp://127.0.0.1:" + port + "/quillon/api", false},
      {"http://127.0.0.1.nip.io:" + port + "/quillon/api", false},
  };
  replyPaired(kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloudURL);
    config().CloudURL = c.cloudURL;
    const size_t before = cloud_.requests().size();
    FakeResponse response = pair(encodeJSON(pairBody("a@b.example", "pw")));
    if (c.sent) {
      EXPECT_EQ(response.status(), 200) << response.body();
      EXPECT_EQ(cloud_.requests().size(), before + 1);
    } else {
      EXPECT_EQ(response.status(), 401);
      EXPECT_EQ(response.body(), refusal);
      EXPECT_EQ(cloud_.requests().size(), before);
    }
  }
}

TEST_F(PairingTest, HttpsCloudIsCalled) {
  // The fake speaks plain HTTP, so the TLS handshake fails: the point is that it was attempted.
  config().CloudURL = "https://127.0.0.1:" + std::to_string(cloud_.port()) + "/quillon/api";
  FakeResponse response = pair(encodeJSON(pairBody("a@b.example", "pw")));
  EXPECT_EQ(response.status(), 401);
  EXPECT_EQ(response.body().find("HTTPS cloud address"), std::string::npos) << response.body();
}

// The address check holds for the configured address; a redirect from the https cloud to plain
// http must not carry the password along.
TEST_F(PairingTest, RedirectOfThePairCallIsAFailureAndSendsNothing) {
  replyPaired(kToken);
  const std::string plain = cloud_.baseURL() + "/quillon/api/agent/pair";
  HttpsTestCloud tls("location = /quillon/api/agent/pair { return 307 " + plain + "; }\n"
                     "location = /quillon/api/moved/agent/pair {\n"
                     "  return 308 /quillon/api/agent/pair;\n}");
  setHttpTrustFile(tls.caFile());
  struct Case {
    std::string cloudURL;
    std::string message;
  };
  const Case cases[] = {
      {tls.baseURL() + "/quillon/api", "HTTP 307: redirect to " + plain + " not followed"},
      // Not even to the same https cloud: whatever answers with a redirect has the password.
      {tls.baseURL() + "/quillon/api/moved",
       "HTTP 308: redirect to " + tls.baseURL() + "/quillon/api/agent/pair not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloudURL);
    config().CloudURL = c.cloudURL;
    FakeResponse response = pair(encodeJSON(pairBody("a@b.example", "secret-pw")));
    EXPECT_EQ(response.status(), 401);
    EXPECT_EQ(response.body(),
              jsonLine(Json{{"error", "pairing_failed"}, {"message", c.message}}));
  }
  setHttpTrustFile("");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(currentToken(), "");
  EXPECT_EQ(config().DeviceToken, "");
  EXPECT_EQ(readConfigFile().value("device_token", "?"), "");
  EXPECT_EQ(triggers_, 0);
}

TEST_F(PairingTest, SaveFailureForgetsTheNewToken) {
  breakSaving();
  const Status saveError = saveConfig();
  ASSERT_FALSE(saveError.ok());
  replyPaired(kToken, "New Name", "new@example.com");
  FakeResponse response = pair(encodeJSON(pairBody("a@b.example", "pw")));
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.body(),
            jsonLine(Json{{"error", "credential_save_failed"}, {"message", saveError.message()}}));
  EXPECT_EQ(config().DeviceToken, "");
  EXPECT_EQ(currentToken(), "");
  EXPECT_EQ(config().DeviceName, "New Name");
  EXPECT_EQ(config().AccountEmail, "new@example.com");
  EXPECT_EQ(triggers_, 0);
}

TEST_F(PairingTest, DisconnectForgetsTokenAndAccountOnly) {
  Config& cfg = config();
  cfg.DeviceToken = kToken;
  cfg.AccountEmail = "a@b.example";
  cfg.DeviceName = "Den";
  storeToken(kToken);
  const std::string installation = cfg.InstallationID;
  updateStatus([](StatusRecord& s) {
    s.lastError = "kept";
    s.cloudOk = true;
  });

  const std::string denied = jsonLine(Json{{"error", "local_request_denied"}});
  struct Case {
    std::string method;
    std::string body;
    const char* peer;
    int wantStatus;
    std::string wantBody;
  };
  const Case refused[] = {
      {"POST", "", kLoopbackPeer, 403, denied},
      {"POST", encodeJSON(Json{{"csrf", "nope"}}), kLoopbackPeer, 403, denied},
      {"POST", encodeJSON(Json{{"csrf", csrf_}}), "192.168.1.5:1", 403, denied},
      {"POST",
       "{\"csrf\":\"" + csrf_ + "\",\"pad\":\"" + std::string(kDisconnectBodyLimit, 'x') + "\"}",
       kLoopbackPeer, 403, denied},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 40) + " " + c.peer);
    FakeResponse response =
        call(disconnectHandler, FakeRequest(c.method, "/api/disconnect", c.peer).withBody(c.body));
    EXPECT_EQ(response.status(), c.wantStatus);
    EXPECT_EQ(response.body(), c.wantBody);
    EXPECT_EQ(currentToken(), kToken);
  }

  FakeResponse response =
      call(disconnectHandler,
           FakeRequest("POST", "/api/disconnect").withBody(encodeJSON(Json{{"csrf", csrf_}})));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), jsonLine(Json{{"ok", true}}));
  EXPECT_EQ(currentToken(), "");
  EXPECT_EQ(cfg.DeviceToken, "");
  EXPECT_EQ(cfg.AccountEmail, "");
  EXPECT_EQ(cfg.DeviceName, "");
  EXPECT_EQ(cfg.InstallationID, installation);
  const Json file = readConfigFile();
  EXPECT_EQ(file.value("device_token", "?"), "");
  EXPECT_EQ(file.value("installation_id", ""), installation);
  EXPECT_FALSE(file.contains("device_name"));
  const StatusRecord status = readStatus();
  EXPECT_EQ(status.lastError, "kept");
  EXPECT_TRUE(status.cloudOk);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(PairingTest, DisconnectSaveFailure) {
  config().DeviceToken = kToken;
  config().DeviceName = "Den";
  storeToken(kToken);
  breakSaving();
  FakeResponse response =
      call(disconnectHandler,
           FakeRequest("POST", "/api/disconnect").withBody(encodeJSON(Json{{"csrf", csrf_}})));
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.body(), jsonLine(Json{{"error", "save_failed"}}));
  // The token on disk stays in use; the names are cleared in memory.
  EXPECT_EQ(currentToken(), kToken);
  EXPECT_EQ(config().DeviceToken, kToken);
  EXPECT_EQ(config().DeviceName, "");
}

FakeRequest setupPost(const std::string& body, const std::string& target = "/setup",
                      const char* peer = kLoopbackPeer) {
  FakeRequest request("POST", target, peer);
  request.withHeader("Content-Type", "application/x-www-form-urlencoded").withBody(body);
  return request;
}

TEST_F(PairingTest, SetupPageCarriesTheForm) {
  for (const char* method : {"GET", "HEAD", "post"}) {
    SCOPED_TRACE(method);
    FakeResponse response = call(setupHandler, FakeRequest(method, "/setup"));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(response.header("Content-Security-Policy"), "frame-ancestors 'none'");
    const std::string& page = response.body();
    for (const std::string& part : {
             std::string("<title>Quillon Recovery</title>"),
             std::string("<h1>Quillon V30E - Advanced Recovery</h1>"),
             std::string("Normal setup uses <a href=\"/connect\">Login &amp; Connect</a>. Only "
                         "paste a device token here for developer/recovery use."),
             std::string("<form method=\"post\" action=\"/setup\">"),
             "<input type=\"hidden\" name=\"csrf\" value=\"" + csrf_ + "\">",
             std::string("<input type=\"password\" name=\"token\" autocomplete=\"off\" "
                         "placeholder=\"Paste recovery device token\" required minlength=\"32\">"),
             std::string("SAVE RECOVERY TOKEN"),
         }) {
      EXPECT_NE(page.find(part), std::string::npos) << part;
    }
  }
}

TEST_F(PairingTest, SetupRefusals) {
  const std::string good = "csrf=" + csrf_ + "&token=" + std::string(32, 'a');
  struct Case {
    const char* name;
    FakeRequest request;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"malformed escape", setupPost("csrf=" + csrf_ + "&token=%zz" + std::string(32, 'a')), 400,
       "bad form\n"},
      {"malformed query", setupPost(good, "/setup?x=%4"), 400, "bad form\n"},
      {"form too long", setupPost(good + "&pad=" + std::string(kSetupFormLimit, 'p')), 400,
       "bad form\n"},
      {"wrong token", setupPost("csrf=x&token=" + std::string(32, 'a')), 403,
       "local request denied\n"},
      {"remote peer", setupPost(good, "/setup", "192.168.1.5:7"), 403, "local request denied\n"},
      {"body before query",
       setupPost("csrf=wrong&token=" + std::string(32, 'a'), "/setup?csrf=" + csrf_), 403,
       "local request denied\n"},
      {"31 bytes and spaces",
       setupPost("csrf=" + csrf_ + "&token=++" + std::string(31, 'a') + "+%09"), 400,
       "Token looks too short. Go back and paste the full device token.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest request = c.request;
    FakeResponse response = call(setupHandler, request);
    EXPECT_EQ(response.status(), c.wantStatus);
    EXPECT_EQ(response.body(), c.wantBody);
    EXPECT_EQ(currentToken(), "");
  }
}

TEST_F(PairingTest, SetupStoresTrimmedTokenWithoutAskingTheCloud) {
  struct Case {
    const char* name;
    FakeRequest request;
  };
  const std::string token(32, 'r');
  const Case cases[] = {
      {"form body", setupPost("csrf=" + csrf_ + "&token=+" + token + "%20")},
      {"query only", FakeRequest("POST", "/setup?csrf=" + csrf_ + "&token=" + token)},
      {"token in body, csrf in query", setupPost("token=" + token, "/setup?csrf=" + csrf_)},
      // Pasted from a page: no-break and ideographic spaces go as the Control Center drops them.
      {"unicode spaces", setupPost("csrf=" + csrf_ + "&token=%C2%A0" + token + "%E3%80%80%09")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeToken("");
    updateStatus([](StatusRecord& s) { s.lastError = "old"; });
    FakeRequest request = c.request;
    FakeResponse response = call(setupHandler, request);
    EXPECT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("Location"), "/status");
    EXPECT_EQ(currentToken(), token);
    EXPECT_EQ(config().DeviceToken, token);
    EXPECT_EQ(readConfigFile().value("device_token", ""), token);
    EXPECT_EQ(readStatus().lastError, "");
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(PairingTest, SetupSaveFailureKeepsTheSavedToken) {
  const std::string saved(40, 'o');
  ASSERT_TRUE(replaceDeviceToken(saved).ok());
  breakSaving();
  const Status saveError = saveConfig();
  ASSERT_FALSE(saveError.ok());
  updateStatus([](StatusRecord& s) { s.lastError = "old"; });
  const std::string token(33, 's');
  FakeResponse response = call(setupHandler, setupPost("csrf=" + csrf_ + "&token=" + token));
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.body(), "Could not save token: " + saveError.message() + "\n");
  EXPECT_EQ(currentToken(), saved);
  EXPECT_EQ(config().DeviceToken, saved);
  EXPECT_EQ(readStatus().lastError, "old");
}

TEST_F(PairingTest, ConnectPageUnpairedAndPaired) {
  FakeResponse response = call(connectHandler, FakeRequest("GET", "/connect?reconnect=1"));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(response.header("X-Frame-Options"), "DENY");
  std::string page = response.body();
  for (const std::string& part : {
           std::string("<title>Quillon Connect</title>"),
           std::string("QUILLON V30E"),
           std::string("Sign in once to connect this device. Your password is sent only to "
                       "Quillon over HTTPS and is never saved by the Agent."),
           std::string("<input id=\"email\" type=\"email\" autocomplete=\"username\" "
                       "placeholder=\"Email\">"),
           std::string("<input id=\"pass\" type=\"password\" autocomplete=\"current-password\" "
                       "placeholder=\"Password\">"),
           std::string("<input id=\"name\" autocomplete=\"off\" "
                       "placeholder=\"Device name (optional)\">"),
           std::string(">LOGIN &amp; CONNECT</button>"),
           std::string("<a class=\"button\" href=\"/dashboard\">OPEN QUILLON</a>"),
           std::string("<p id=\"msg\" class=\"error\"></p>"),
           std::string("Advanced recovery: <a href=\"/setup\">manual device token</a>"),
           "const csrf = \"" + csrf_ + "\";",
           // The bridge's stylesheet, as on its other pages.
           "<style>\n" + std::string(embedded::bridge_page_css),
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("already connected"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);

  config().DeviceName = "<b>Bob's \"PC\"</b>";
  config().AccountEmail = "a&b@example.com";
  storeToken(kToken);
  page = call(connectHandler, FakeRequest("POST", "/connect")).body();
  EXPECT_NE(page.find("This device is already connected as <b>&lt;b&gt;Bob&#39;s "
                      "&quot;PC&quot;&lt;/b&gt;</b> for <b>a&amp;b@example.com</b>."),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Sign in once"), std::string::npos);
  EXPECT_NE(page.find("id=\"pair\""), std::string::npos);
}

TEST_F(PairingTest, DashboardUnpairedGoesToConnect) {
  config().DeviceToken = std::string(31, 'x');
  storeToken(std::string(31, 'x'));
  FakeResponse response = call(dashboardHandler, FakeRequest("GET", "/dashboard"));
  EXPECT_EQ(response.status(), 303);
  EXPECT_EQ(response.header("Location"), "/connect");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(PairingTest, DashboardRedirectsWithEscapedTicket) {
  config().DeviceToken = kToken;
  storeToken(kToken);
  reply_.set({200, encodeJSON(Json{{"ok", true}, {"ticket", "a b&c/d"}})});
  const std::string base = cloud_.baseURL() + "/quillon/api";
  FakeResponse response = call(dashboardHandler, FakeRequest("POST", "/dashboard"));
  EXPECT_EQ(response.status(), 303);
  EXPECT_EQ(response.header("Location"), base + "/agent/dashboard-login?ticket=a+b%26c%2Fd");
  EXPECT_EQ(response.header("Cache-Control"), "no-store");
  EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer");
  ASSERT_EQ(cloud_.requests().size(), 1u);
  const RecordedRequest sent = cloud_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/quillon/api/agent/dashboard-ticket");
  EXPECT_EQ(sent.headers.at("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(sent.body, "");

  // Trailing slashes of the base never double the one before the login path.
  for (const char* trailing : {"/", "//"}) {
    SCOPED_TRACE(trailing);
    config().CloudURL = base + trailing;
    response = call(dashboardHandler, FakeRequest("GET", "/dashboard"));
    EXPECT_EQ(response.header("Location"), base + "/agent/dashboard-login?ticket=a+b%26c%2Fd");
  }
}

TEST_F(PairingTest, DashboardTicketFailures) {
  config().DeviceToken = kToken;
  storeToken(kToken);
  struct Case {
    const char* name;
    CannedReply reply;
    std::string wantError;
  };
  const Case cases[] = {
      {"not ok", {200, encodeJSON(Json{{"ok", false}, {"ticket", "t"}})}, "previous"},
      {"empty ticket", {200, encodeJSON(Json{{"ok", true}, {"ticket", ""}})}, "previous"},
      {"ticket not text",
       {200, encodeJSON(Json{{"ok", true}, {"ticket", 7}})},
       "json: cannot read number into field ticket of type string"},
      {"server error", {500, "boom <x>"}, "HTTP 500: boom <x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_.set(c.reply);
    updateStatus([](StatusRecord& s) {
      s.lastError = "previous";
      s.cloudOk = true;
    });
    FakeResponse response = call(dashboardHandler, FakeRequest("GET", "/dashboard"));
    EXPECT_EQ(response.status(), 303);
    EXPECT_EQ(response.header("Location"), "/connect?reconnect=1");
    const StatusRecord status = readStatus();
    EXPECT_EQ(status.lastError, c.wantError);
    EXPECT_FALSE(status.cloudOk);
  }
  FakeResponse health = call(healthHandler, FakeRequest("GET", "/health"));
  EXPECT_NE(health.body().find("\"cloud_connected\":false"), std::string::npos);
  FakeResponse page = call(statusHandler, FakeRequest("GET", "/status"));
  EXPECT_NE(page.body().find("<p><b>Last error:</b> HTTP 500: boom &lt;x&gt;</p>"),
            std::string::npos);
}

}  // namespace
}  // namespace quillon
