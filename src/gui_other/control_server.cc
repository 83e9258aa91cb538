#include "gui_other/control_server.h"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/host_check.h"
#include "cloud/token.h"
#include "core/agent_core.h"
#include "gui_other/control_page.h"
#include "gui_other/exit_signal.h"
#include "gui_other/export_routes.h"
#include "gui_other/history_routes.h"
#include "gui_other/report_routes.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/reply.h"
#include "platform/text.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/server_options.h"
#include "process/status.h"

namespace quillon {
namespace {

constexpr size_t kTokenBodyLimit = 16384;
constexpr size_t kSwitchesBodyLimit = 4096;
constexpr std::chrono::milliseconds kExitDelay{150};
constexpr mode_t kRecordingsDirMode = 0755;
constexpr char kShortTokenMessage[] =
    "The device token looks too short. Paste the full token from your Quillon account.";

const Json kOk = Json{{"ok", true}};

// A POST that a browser sends from another origin would let any web page stop or end the agent
// or replace its token; the page's own requests and scripts without these headers pass.
bool crossOriginPost(HttpRequest& request) {
  if (request.method() != "POST") return false;
  if (request.hasHeader("Sec-Fetch-Site") && request.header("Sec-Fetch-Site") != "same-origin") {
    return true;
  }
  if (request.hasHeader("Origin")) {
    // The Control Center's own page, under either loopback name.
    const std::string origin = request.header("Origin");
    const std::string port = ":" + std::to_string(kControlPort);
    return origin != "http://127.0.0.1" + port && origin != "http://localhost" + port;
  }
  return false;
}

// A read of the API that a browser sends for a page of another site: another loopback port counts
// as one, and could read the account's details or repeat a month-long history scan without end. A
// request the user typed in ("none"), the pages' own and scripts without the header pass.
bool crossSiteRead(HttpRequest& request) {
  if (request.method() == "POST" || !request.path().starts_with("/api/")) return false;
  if (!request.hasHeader("Sec-Fetch-Site")) return false;
  const std::string site = request.header("Sec-Fetch-Site");
  return site != "same-origin" && site != "none";
}

CheckHook controlCheck() {
  return [host = hostCheck(kControlPort)](HttpRequest& request, HttpResponse& response) {
    if (!host(request, response)) return false;
    if (!crossOriginPost(request) && !crossSiteRead(request)) return true;
    response.sendText(403, "origin denied");
    return false;
  };
}

// The history's replies are never stored, its refusals included.
void refuseUnstored(HttpRequest&, HttpResponse& response, const std::vector<std::string>&) {
  response.setHeader("Cache-Control", "no-store");
  response.sendText(405, "method");
}

void controlHandler(HttpRequest& request, HttpResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  if (request.path() != "/") {
    response.sendText(404, "404 page not found");
    return;
  }
  sendPage(response, controlPage());
}

void controlStatus(HttpRequest&, HttpResponse& response) {
  const StatusRecord status = readStatus();
  const std::string coreError = agentCoreLastError();
  const Config cfg = readConfig();
  writeJSON(response, 200,
            Json{{"account_email", cfg.AccountEmail},
                 {"arch", kBuildArch},
                 {"cloud_ok", status.cloudOk},
                 {"device_name", cfg.DeviceName},
                 {"last_error", coreError.empty() ? status.lastError : coreError},
                 {"last_upload", status.lastUpload},
                 {"platform", platformKind()},
                 {"recordings_dir", recordingsDir()},
                 {"running", agentCoreRunning()},
                 {"token_configured", paired()},
                 {"version", kVersion},
                 {"volume", kEdition}});
}

// The token of a {"token": "..."} body read through the limit; nullopt when it does not decode.
std::optional<std::string> decodeToken(HttpRequest& request) {
  const auto body = request.readBodyUpTo(kTokenBodyLimit);
  if (!body.ok()) return std::nullopt;
  const auto value = parseFirstJSON(*body);
  if (!value.ok()) return std::nullopt;
  std::string token;
  if (value->is_null()) return token;
  if (!value->is_object() || !readField(*value, "token", token).ok()) return std::nullopt;
  return token;
}

void controlToken(HttpRequest& request, HttpResponse& response) {
  const auto decoded = decodeToken(request);
  if (!decoded) {
    response.sendText(400, "bad request");
    return;
  }
  const std::string token = trimSpace(*decoded);
  if (!token.empty() && token.size() < kMinTokenBytes) {
    response.sendText(400, kShortTokenMessage);
    return;
  }
  if (Status s = replaceDeviceToken(token); !s.ok()) {
    response.sendText(500, "Could not save token: " + s.message());
    return;
  }
  updateStatus([](StatusRecord& r) { r.lastError.clear(); });
  writeJSON(response, 200, kOk);
}

// The switches the Control Center sets, by their name in the requests and the file.
struct Switch {
  const char* name;
  bool Config::*field;
};
constexpr Switch kSwitches[] = {
    {"keep_history_unpaired", &Config::KeepHistoryUnpaired},
    {"notify_degraded", &Config::NotifyDegraded},
    {"notify_outages", &Config::NotifyOutages},
};

Json switchesJSON(const Config& c) {
  Json json = Json::object();
  for (const Switch& s : kSwitches) json[s.name] = c.*s.field;
  return json;
}

// The user's switches: GET reads them, POST changes the ones its object names
// ({"keep_history_unpaired": bool, "notify_outages": bool, "notify_degraded": bool}) and answers
// with all of them. A body that does not decode changes nothing; a save that fails leaves the
// earlier switches in place.
void controlSwitches(HttpRequest& request, HttpResponse& response) {
  if (request.method() == "GET") {
    writeJSON(response, 200, switchesJSON(readConfig()));
    return;
  }
  const auto body = request.readBodyUpTo(kSwitchesBodyLimit);
  const auto value = body.ok() ? parseFirstJSON(*body) : Result<Json>(body.status());
  const Config before = readConfig();
  Config wanted = before;
  bool valid = value.ok() && value->is_object();
  for (const Switch& s : kSwitches) {
    valid = valid && readField(*value, s.name, wanted.*s.field).ok();
  }
  if (!valid) {
    response.sendText(400, "bad request");
    return;
  }
  const auto take = [](const Config& from) {
    updateConfig([&from](Config& c) {
      for (const Switch& s : kSwitches) c.*s.field = from.*s.field;
    });
  };
  take(wanted);
  if (Status s = saveConfig(); !s.ok()) {
    take(before);
    response.sendText(500, "Could not save settings: " + s.message());
    return;
  }
  writeJSON(response, 200, switchesJSON(readConfig()));
}

void controlStart(HttpRequest&, HttpResponse& response) {
  if (Status s = startAgentCore(); !s.ok()) {
    response.sendText(500, s.message());
    return;
  }
  writeJSON(response, 200, kOk);
}

void controlStop(HttpRequest&, HttpResponse& response) {
  stopAgentCore();
  writeJSON(response, 200, kOk);
}

void controlOpenRecordings(HttpRequest&, HttpResponse& response) {
  const auto opened = openRecordingsFolder();
  if (!opened.ok()) {
    response.sendText(500, opened.message());
    return;
  }
  writeJSON(response, 200, Json{{"message", *opened}, {"ok", true}});
}

void controlExit(HttpRequest&, HttpResponse& response) {
  writeJSON(response, 200, kOk);
  // The reply leaves first; main then shuts everything down.
  try {
    std::thread([] {
      std::this_thread::sleep_for(kExitDelay);
      closeExitSignal();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread for the delay the reply may be cut short, but the exit still happens.
    closeExitSignal();
  }
}

void serveControl(HttpServer* server) {
  const Status s = server->serve();
  if (!s.ok()) logf("control server: {}", s.message());
}

}  // namespace

ControlServer::~ControlServer() {
  if (server) server->closeNow();
  if (serving.joinable()) serving.join();
}

std::unique_ptr<ControlServer> startControlServer(Listener listener, MetricsSources metrics) {
  Router router;
  router.check(controlCheck());
  router.fallback(controlHandler);
  router.handle("/api/status", controlStatus);
  router.handle("/api/token", {"POST"}, controlToken);
  router.handle("/api/start", {"POST"}, controlStart);
  router.handle("/api/stop", {"POST"}, controlStop);
  router.handle("/api/open-recordings", {"POST"}, controlOpenRecordings);
  router.handle("/api/exit", {"POST"}, controlExit);
  router.handle("/api/switches", {"GET", "POST"}, controlSwitches);
  router.handle("/history", historyPage);
  router.handle("/api/history", {{"GET"}, refuseUnstored}, historyApi);
  router.handle("/api/outages", {{"GET"}, refuseUnstored}, outagesApi);
  router.handle("/api/history/export", {{"GET"}, refuseUnstored}, historyExport);
  router.handle("/report", reportPage);
  router.handle("/api/report", {{"GET"}, refuseUnstored}, reportApi);
  router.handle("/api/plan", {{"GET", "POST"}, refuseUnstored}, contractedPlanApi);
  router.handle("/metrics", {"GET"}, metricsHandler(std::move(metrics)));
  router.handle("/api/speedtest", {{"GET", "POST"}, refuseUnstored}, speedTestApi);
  auto control = std::make_unique<ControlServer>();
  control->server =
      std::make_unique<HttpServer>(std::move(listener), std::move(router), controlServerOptions());
  control->serving = std::thread(serveControl, control->server.get());
  return control;
}

Result<std::string> openRecordingsFolder() {
  const std::string& dir = recordingsDir();
  if (Status s = makeDirs(dir, kRecordingsDirMode); !s.ok()) return s;
  if (platformKind() == "android") return "Recordings are stored locally at: " + dir;
  std::optional<std::pair<std::string, std::vector<std::string>>> opener;
  if (lookPath("xdg-open")) {
    opener.emplace("xdg-open", std::vector<std::string>{dir});
  } else if (lookPath("gio")) {
    opener.emplace("gio", std::vector<std::string>{"open", dir});
  }
  if (!opener) return "Recordings folder: " + dir;
  if (Status s = startDetached(opener->first, opener->second); !s.ok()) return s;
  return std::string();
}

}  // namespace quillon
