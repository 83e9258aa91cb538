#include "platform/reply.h"

namespace quillon {
namespace {

void sendJSON(HttpResponse& response, int status, std::string body, bool agentForm = true) {
  response.setHeader("Content-Type",
                     agentForm ? "application/json; charset=utf-8" : "application/json");
  response.setHeader("Cache-Control", "no-store");
  if (agentForm) body += '\n';
  response.send(status, body);
}

constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

}  // namespace

void writeEncodedJSON(HttpResponse& response, int status, std::string_view encoded) {
  sendJSON(response, status, std::string(encoded));
}

void sendPage(HttpResponse& response, int status, std::string_view page, std::string_view policy) {
  // A page inside another site's frame can be made to take the user's clicks (STOP, a token).
  std::string framedPolicy(policy);
  if (!framedPolicy.empty()) framedPolicy += "; ";
  framedPolicy += kNoFraming;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("Content-Security-Policy", std::move(framedPolicy));
  response.send(status, page);
}

void sendPage(HttpResponse& response, std::string_view page, std::string_view policy) {
  sendPage(response, 200, page, policy);
}

void writeJSON(HttpResponse& response, int status, const Json& value) {
  sendJSON(response, status, encodeJSON(value));
}

void writeJSON(HttpResponse& response, int status, const OrderedJson& value) {
  sendJSON(response, status, encodeJSON(value));
}

void writeCloudJSON(HttpResponse& response, int status, const Json& value) {
  sendJSON(response, status, encodeJSON(value), false);
}

}  // namespace quillon
