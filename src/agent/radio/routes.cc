#include "radio/routes.h"

#include "bridge/origin.h"
#include "radio/recordings.h"
#include "radio/relay.h"
#include "radio/search.h"

namespace quillon {
namespace {

void refuseAfterOriginPolicy(HttpRequest& request, HttpResponse& response,
                             const std::vector<std::string>&) {
  if (cors(response, request)) response.sendText(405, "method");
}

}  // namespace

void registerRadioHandlers(Router& router) {
  router.handle("/radio/search", radioSearchHandler);
  router.handle("/radio/ticket", {{"POST"}, refuseAfterOriginPolicy}, radioTicketHandler);
  router.handle("/radio/stream", radioStreamHandler);
  router.handle("/api/record", {{"POST"}, refuseAfterOriginPolicy}, recordHandler,
                kRecordBodyLimit);
  router.handle("/api/records", recordsHandler);
}

}  // namespace quillon
