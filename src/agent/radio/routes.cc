#include "radio/routes.h"

#include "radio/recordings.h"
#include "radio/relay.h"
#include "radio/search.h"

namespace quillon {

void registerRadioHandlers(Router& router) {
  router.handle("/radio/search", radioSearchHandler);
  router.handle("/radio/ticket", radioTicketHandler);
  router.handle("/radio/stream", radioStreamHandler);
  router.handle("/api/record", recordHandler, kRecordBodyLimit);
  router.handle("/api/records", recordsHandler);
}

}  // namespace quillon
