#include "bridge/health.h"

#include <string>

#include "bridge/origin.h"
#include "bridge/reply.h"
#include "cloud/token.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/paths.h"
#include "process/settings.h"
#include "process/status.h"

namespace quillon {
namespace {

constexpr char kCloudLinkPath[] = "/quillon/";

constexpr char kStatusPageHead[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillon Agent</title>
<style>
body{margin:0;background:#081016;color:#d7faff;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;line-height:1.5}
main{max-width:760px;margin:0 auto;padding:32px 20px}
h1{color:#54efff;font-size:1.6em;margin:0 0 20px}
a{color:#54efff}
.box{background:#0d1d27;border:1px solid #1a6774;border-radius:12px;padding:16px 20px}
.box p{margin:6px 0;overflow-wrap:anywhere}
</style>
</head>
<body>
<main>
)html";

std::string fact(const char* label, const std::string& value) {
  return std::string("<p><b>") + label + "</b> " + value + "</p>\n";
}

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
  health["paired"] = usableToken(currentToken());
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
  const bool paired = usableToken(currentToken());

  std::string page = kStatusPageHead;
  page += std::string("<h1>Quillon Agent ") + kEdition + "</h1>\n<div class=\"box\">\n";
  page += fact("Status:", "running");
  page += fact("Platform:", htmlEscape(platformKind()) + " / " + htmlEscape(kBuildArch));
  page += fact("Token:", paired ? "configured" : "not configured");
  page += fact("Cloud:", status.cloudOk ? "true" : "false");
  page += fact("Last upload:", htmlEscape(status.lastUpload));
  page += fact("Last error:", htmlEscape(status.lastError));
  page += fact("Recordings:", htmlEscape(recordingsDir()));
  page += "</div>\n<p><a href=\"/setup\">Set / replace device token</a></p>\n";
  page += "<p><a href=\"" + htmlEscape(settings().cloudWebOrigin + kCloudLinkPath) +
          "\">Open Quillon Cloud</a></p>\n</main>\n</body>\n</html>\n";

  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.send(200, page);
}

}  // namespace quillon
