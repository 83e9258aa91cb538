#include "platform/router.h"

#include <algorithm>

#include "platform/url.h"

namespace quillon {

// ---- Request and response helpers ----

Result<std::string> HttpRequest::readBodyUpTo(size_t limit) {
  std::string body;
  char chunk[16 * 1024];
  while (body.size() < limit) {
    auto n = readBody(chunk, std::min(sizeof chunk, limit - body.size()));
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  return body;
}

std::string HttpRequest::query(std::string_view key) const { return queryValue(rawQuery(), key); }

void HttpResponse::sendText(int status, std::string_view text) {
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  send(status, body);
}

void HttpResponse::redirect(int status, std::string location) {
  setHeader("Location", std::move(location));
  send(status, "");
}

// ---- Router ----

void Router::handle(std::string path, Handler handler, uint64_t bodyLimit) {
  add(std::move(path), Route{std::move(handler), bodyLimit, {}, {}});
}

void Router::handle(std::string path, Methods methods, Handler handler, uint64_t bodyLimit) {
  add(std::move(path),
      Route{std::move(handler), bodyLimit, std::move(methods.allowed), std::move(methods.refuse)});
}

void Router::add(std::string path, Route route) {
  for (auto& [existing, known] : routes_) {
    if (existing == path) {
      known = std::move(route);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(route));
}

void Router::fallback(Handler handler, uint64_t bodyLimit) {
  fallback_ = Route{std::move(handler), bodyLimit, {}, {}};
  hasFallback_ = true;
}

void Router::check(CheckHook hook) { check_ = std::move(hook); }

void Router::methodNotAllowed(MethodRefusal refusal) { methodNotAllowed_ = std::move(refusal); }

const Router::Route* Router::find(std::string_view path) const {
  for (const auto& [existing, route] : routes_) {
    if (existing == path) return &route;
  }
  return hasFallback_ ? &fallback_ : nullptr;
}

void Router::serve(const Route& route, HttpRequest& request, HttpResponse& response) const {
  if (route.methods.empty() || std::find(route.methods.begin(), route.methods.end(),
                                         request.method()) != route.methods.end()) {
    route.handler(request, response);
  } else if (route.refuse) {
    route.refuse(request, response, route.methods);
  } else if (methodNotAllowed_) {
    methodNotAllowed_(request, response, route.methods);
  } else {
    response.sendText(405, "method");
  }
}

}  // namespace quillon
