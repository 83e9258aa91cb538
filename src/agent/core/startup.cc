#include "core/startup.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "bridge/origin.h"
#include "cloud/token.h"
#include "core/agent_core.h"
#include "platform/process.h"
#include "platform/random.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/log.h"
#include "process/paths.h"

namespace quillon {
namespace {

constexpr size_t kCsrfTokenBytes = 24;
constexpr std::array<const char*, 4> kBrowsers = {"microsoft-edge", "google-chrome", "chromium",
                                                  "chromium-browser"};

}  // namespace

std::string dashboardUrl() {
  return fmt::format("http://{}:{}", kLoopbackHost, kBridgePort) + "/dashboard";
}

Status initAgentCore() {
  if (Status s = initPaths(); !s.ok()) return s;
  loadConfig();
  storeToken(config().DeviceToken);
  setCsrfToken(randomToken(kCsrfTokenBytes));
  logf("Quillon Agent {} {} process starting on {}/{}", kEdition, kVersion, kBuildOS, kBuildArch);
  return Status();
}

void closeAgentCore() {
  stopAgentCore();
  closeLog();
}

void openBrowser(const std::string& url) {
  if (platformKind() == "android") return;
  // A launcher that fails to start is not reported and no other one is tried.
  for (const char* browser : kBrowsers) {
    if (lookPath(browser)) {
      (void)startDetached(browser, {"--app=" + url, "--start-maximized"});
      return;
    }
  }
  if (lookPath("xdg-open")) {
    (void)startDetached("xdg-open", {url});
  } else if (lookPath("gio")) {
    (void)startDetached("gio", {"open", url});
  }
}

}  // namespace quillon
