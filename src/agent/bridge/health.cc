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
  writeJSON(response, 200,
            Json{{"ok", true},
                 {"volume", kEdition},
                 {"version", kVersion},
                 {"radio_bridge", true},
                 {"recorder", true},
                 {"recordings_dir", recordingsDir()},
                 {"public_recordings", publicRecordingsLabel()},
                 {"platform", platformKind()},
                 {"direct_executable", true},
                 {"paired", usableToken(currentToken())},
                 {"cloud_connected", status.cloudOk},
                 {"device_name", cfg.DeviceName},
                 {"account_email", cfg.AccountEmail}});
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
