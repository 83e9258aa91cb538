#include "core/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>

#include "bridge/origin.h"
#include "cloud/token.h"
#include "core/agent_core.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/socket_owner.h"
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

int showRunningInstance(int port, const Status& bindError) {
  // Each android app runs as a user of its own and there is no browser to open; a platform that
  // denies apps the socket tables would make every second start look like a failure.
  if (platformKind() == "android") return 0;
  const auto address = socketAddress(kLoopbackHost, port);
  const Result<uid_t> holder =
      address.ok() ? tcpListenerOwner(*address) : Result<uid_t>(address.status());
  if (holder.ok() && *holder == ::geteuid()) {
    openBrowser(dashboardUrl());
    return 0;
  }
  const std::string reason = holder.ok()
                                 ? fmt::format("port {} is held by another user's process", port)
                                 : bindError.message() + "; " + holder.message();
  logf("{}", reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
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
