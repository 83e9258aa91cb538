#include "support/recording_server.h"

#include <utility>

namespace quillon::testing {

void GuardedReply::set(CannedReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

CannedReply GuardedReply::get() const {
  std::lock_guard lock(mutex_);
  return reply_;
}

void GuardedReply::sendTo(HttpResponse& response) const {
  const CannedReply reply = get();
  response.setHeader("Content-Type", "application/json");
  response.send(reply.status, reply.body);
}

RecordingServer::RecordingServer(Handler handler) : server_(router(std::move(handler))) {}

Router RecordingServer::router(Handler handler) {
  Router router;
  router.fallback(
      [this, handler = std::move(handler)](HttpRequest& request, HttpResponse& response) {
        RecordedRequest recorded;
        recorded.method = request.method();
        recorded.target = request.target();
        Result<std::string> body = request.readBodyUpTo(kDefaultBodyLimit);
        if (body.ok()) recorded.body = *body;
        for (const char* name : {"Authorization", "Accept", "User-Agent", "Content-Type"}) {
          recorded.headers[name] =
              request.hasHeader(name) ? std::optional(request.header(name)) : std::nullopt;
        }
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(recorded);
        }
        handler(recorded, response);
      });
  return router;
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace quillon::testing
