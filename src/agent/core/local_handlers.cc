#include "core/local_handlers.h"

#include "bridge/health.h"
#include "bridge/host_check.h"
#include "bridge/pairing.h"
#include "core/agent_core.h"
#include "radio/routes.h"

namespace quillon {

void registerLocalHandlers(Router& router) {
  router.check(hostCheck(kBridgePort));
  router.handle("/health", healthHandler);
  router.handle("/status", {"GET"}, statusHandler);
  router.handle("/setup", setupHandler);
  router.handle("/connect", connectHandler);
  router.handle("/api/pair", {"POST"}, pairHandler);
  router.handle("/api/disconnect", {"POST"}, disconnectHandler);
  router.handle("/dashboard", dashboardHandler);
  registerRadioHandlers(router);
}

}  // namespace quillon
