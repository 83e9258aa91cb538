#include "bridge/reply.h"

namespace quillon {
namespace {

void sendJSON(HttpResponse& response, int status, std::string body) {
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  body += '\n';
  response.send(status, body);
}

}  // namespace

void writeEncodedJSON(HttpResponse& response, int status, std::string_view encoded) {
  sendJSON(response, status, std::string(encoded));
}

void writeJSON(HttpResponse& response, int status, const Json& value) {
  sendJSON(response, status, encodeJSON(value));
}

void writeJSON(HttpResponse& response, int status, const OrderedJson& value) {
  sendJSON(response, status, encodeJSON(value));
}

}  // namespace quillon
