#include "core/local_handlers.h"

#include "bridge/host_check.h"

namespace quillon {

void registerLocalHandlers(Router& router) {
  router.check(hostCheck(8765));
}

}  // namespace quillon
