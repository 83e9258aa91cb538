#include "cloud/cloud.h"

#include <fmt/format.h>

#include <cstddef>

#include "cloud/token.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "process/config.h"
#include "process/identity.h"

namespace quillon {
namespace {

// The user agent is this product token followed by the version.
constexpr char kUserAgentProduct[] = "Quillon-Direct-Agent/";
// Replies are small JSON objects; anything larger is cut here rather than held in memory.
constexpr size_t kMaxReplyBytes = 512 * 1024;
// Error replies are quoted only this far, in code points.
constexpr size_t kMaxErrorChars = 200;

std::string endpointURL(std::string_view path) {
  const size_t start = path.find_first_not_of('/');
  path.remove_prefix(start == std::string_view::npos ? path.size() : start);
  return config().CloudURL + "/" + std::string(path);
}

}  // namespace

Status cloudJSON(std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, Json* reply,
                 std::chrono::milliseconds timeout, const std::string& token,
                 bool followRedirects) {
  HttpCall call;
  call.method = std::string(method);
  call.url = endpointURL(path);
  if (!token.empty()) call.headers.emplace_back("Authorization", "Bearer " + token);
  call.headers.emplace_back("Accept", "application/json");
  call.headers.emplace_back("User-Agent", std::string(kUserAgentProduct) + kVersion);
  if (body.has_value()) call.headers.emplace_back("Content-Type", "application/json");
  call.body = body;
  call.timeout = timeout;
  call.maxBody = kMaxReplyBytes;
  call.followRedirects = followRedirects;
  // What a call carries (the token, telemetry, job results) goes to the cloud's own origin only.
  call.sameOriginRedirects = true;

  Result<HttpReply> sent = httpCall(call);
  if (!sent.ok()) return Status::error(sent.message(), ErrorKind::kTransport);
  const HttpReply& answer = *sent;

  if (!answer.redirectUrl.empty() ||
      (!followRedirects && answer.status >= 300 && answer.status <= 399)) {
    return Status::httpError(static_cast<int>(answer.status),
                             fmt::format("HTTP {}: redirect to {} not followed", answer.status,
                                         headerValue(answer.headers, "Location")));
  }
  if (answer.status < 200 || answer.status > 299) {
    return Status::httpError(
        static_cast<int>(answer.status),
        fmt::format("HTTP {}: {}", answer.status, firstCodePoints(answer.body, kMaxErrorChars)));
  }
  if (reply == nullptr || answer.body.empty()) return {};
  Result<Json> decoded = parseJSON(answer.body);
  if (!decoded.ok()) return Status::error(decoded.message(), ErrorKind::kReply);
  if (decoded->is_null()) return {};
  if (!decoded->is_object()) {
    return Status::error(
        fmt::format("json: cannot read {} into a reply object", decoded->type_name()),
        ErrorKind::kReply);
  }
  *reply = std::move(*decoded);
  return {};
}

Status apiJSON(std::string_view method, std::string_view path,
               const std::optional<std::string>& body, Json* reply,
               std::chrono::milliseconds timeout) {
  const std::string token = currentToken();
  if (!usableToken(token)) return Status::error("device token not configured");
  return cloudJSON(method, path, body, reply, timeout, token);
}

Status callEndpoint(const Endpoint& endpoint, const std::optional<std::string>& body, Json* reply) {
  return apiJSON(endpoint.method, endpoint.path, body, reply, endpoint.timeout);
}

}  // namespace quillon
