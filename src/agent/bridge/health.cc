#include "bridge/health.h"

#include <optional>
#include <string>
#include <utility>

#include "bridge/origin.h"
#include "embedded/bridge_page.css.h"
#include "embedded/status.html.h"
#include "cloud/token.h"
#include "platform/html.h"
#include "platform/reply.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"

namespace quillon {
namespace {

constexpr char kCloudLinkPath[] = "/quillon/";

// Everything a /health reply is made of that is not fixed at build time.
struct HealthInputs {
  bool paired = false;
  bool cloudOk = false;
  std::string deviceName;
  std::string accountEmail;
  std::string platform;
  std::string recordingsDir;
  std::string publicRecordings;
  bool operator==(const HealthInputs&) const = default;
};

Json healthReply(const HealthInputs& inputs) {
  // Filled key by key rather than from an initializer list, which copies every value once more.
  Json health = Json::object();
  health["ok"] = true;
  health["volume"] = kEdition;
  health["version"] = kVersion;
  health["radio_bridge"] = true;
  health["recorder"] = true;
  health["recordings_dir"] = inputs.recordingsDir;
  health["public_recordings"] = inputs.publicRecordings;
  health["platform"] = inputs.platform;
  health["direct_executable"] = true;
  health["paired"] = inputs.paired;
  health["cloud_connected"] = inputs.cloudOk;
  health["device_name"] = inputs.deviceName;
  health["account_email"] = inputs.accountEmail;
  return health;
}

}  // namespace

void healthHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  HealthInputs inputs;
  inputs.paired = paired();
  inputs.cloudOk = readStatus().cloudOk;
  Config cfg = readConfig();
  inputs.deviceName = std::move(cfg.DeviceName);
  inputs.accountEmail = std::move(cfg.AccountEmail);
  inputs.platform = platformKind();
  inputs.recordingsDir = recordingsDir();
  inputs.publicRecordings = publicRecordingsLabel();
  // A browser polls /health over one kept-alive connection, and its inputs rarely change: the
  // connection's thread encodes the reply again only when they do.
  thread_local std::optional<HealthInputs> cachedInputs;
  thread_local std::string cachedBody;
  if (!cachedInputs || !(*cachedInputs == inputs)) {
    cachedBody = encodeJSON(healthReply(inputs));
    cachedInputs = std::move(inputs);
  }
  writeEncodedJSON(response, 200, cachedBody);
}

void statusHandler(HttpRequest&, HttpResponse& response) {
  const StatusRecord status = readStatus();
  const bool isPaired = paired();

  const std::string page =
      fillPage(embedded::status_html,
               {{"BASE_CSS", embedded::bridge_page_css, true},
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
  sendPage(response, page);
}

}  // namespace quillon
