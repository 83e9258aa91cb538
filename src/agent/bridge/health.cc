#include "bridge/health.h"

#include <string>

#include "bridge/origin.h"
#include "bridge/reply.h"
#include "embedded/bridge_page.css.h"
#include "embedded/status.html.h"
#include "cloud/token.h"
#include "platform/html.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"

namespace quillon {
namespace {

constexpr char kCloudLinkPath[] = "/quillon/";

}  // namespace

void healthHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  const StatusRecord status = readStatus();
  const Config cfg = readConfig();
  // Filled key by key rather than from an initializer list, which copies every value once more.
  Json health = Json::object();
  health["ok"] = true;
  health["volume"] = kEdition;
  health["version"] = kVersion;
  health["radio_bridge"] = true;
  health["recorder"] = true;
  health["recordings_dir"] = recordingsDir();
  health["public_recordings"] = publicRecordingsLabel();
  health["platform"] = platformKind();
  health["direct_executable"] = true;
  health["paired"] = paired();
  health["cloud_connected"] = status.cloudOk;
  health["device_name"] = cfg.DeviceName;
  health["account_email"] = cfg.AccountEmail;
  writeJSON(response, 200, health);
}

void statusHandler(HttpRequest& request, HttpResponse& response) {
  if (request.method() != "GET") {
    response.sendText(405, "method");
    return;
  }
  const StatusRecord status = readStatus();
  const bool isPaired = paired();

  const std::string page =
      fillPage(embedded::status_html, {{"BASE_CSS", embedded::bridge_page_css, true},
                                       {"EDITION", kEdition},
                                       {"PLATFORM", platformKind()},
                                       {"ARCH", kBuildArch},
                                       {"PAIRED", isPaired ? "1" : ""},
                                       {"UNPAIRED", isPaired ? "" : "1"},
                                       {"CLOUD_OK", status.cloudOk ? "true" : "false"},
                                       {"LAST_UPLOAD", status.lastUpload},
                                       {"LAST_ERROR", status.lastError},
                                       {"RECORDINGS", recordingsDir()},
                                       {"CLOUD_LINK", settings().cloudWebOrigin + kCloudLinkPath}});
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.send(200, page);
}

}  // namespace quillon
