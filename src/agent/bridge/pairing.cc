#include "bridge/pairing.h"

#include <string.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/origin.h"
#include "cloud/cloud.h"
#include "cloud/token.h"
#include "embedded/bridge_page.css.h"
#include "embedded/connect.html.h"
#include "embedded/setup.html.h"
#include "platform/html.h"
#include "platform/json.h"
#include "platform/reply.h"
#include "platform/text.h"
#include "platform/url.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/settings.h"
#include "process/status.h"
#include "process/trigger.h"

namespace quillon {
namespace {

constexpr char kDefaultDeviceName[] = "My device";
constexpr char kIncompletePairing[] = "pairing response was incomplete";
constexpr char kPlainHttpRefused[] =
    "pairing needs an HTTPS cloud address; the password is sent only over HTTPS (or to a cloud "
    "on this computer), so it was not sent";
constexpr char kTokenTooShort[] = "Token looks too short. Go back and paste the full device token.";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

constexpr char kConnectPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'";

struct PairRequest {
  std::string csrf;
  std::string email;
  std::string password;
  std::string deviceName;
};

// Overwrites a secret before its memory is released, so it does not linger in freed heap.
void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void wipeStrings(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& item : value) wipeStrings(item);
  }
}

// Copies the text member `key` without temporaries, so a secret is held only where we wipe it.
// false when the member has another type; an absent or null member leaves `out` unchanged.
bool readText(const Json& object, std::string_view key, std::string& out) {
  const Json* value = findField(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out.assign(value->get_ref<const std::string&>());
  return true;
}

// Decodes the first JSON object of `body` into `out`. false when it is not one.
bool decodePairRequest(std::string_view body, PairRequest& out) {
  Result<Json> parsed = parseFirstJSON(body);
  if (!parsed.ok()) return false;
  Json& value = *parsed;
  const bool ok = (value.is_object() || value.is_null()) && readText(value, "csrf", out.csrf) &&
                  readText(value, "email", out.email) &&
                  readText(value, "password", out.password) &&
                  readText(value, "device_name", out.deviceName);
  wipeStrings(value);
  return ok;
}

// Ok when the password may go to `cloudURL`: over HTTPS, or plain HTTP to this computer.
Status passwordMayGoTo(const std::string& cloudURL) {
  Result<Url> url = Url::parse(cloudURL);
  if (!url.ok()) return url.status();
  const std::string scheme = url->scheme();
  if (scheme == "https" || (scheme == "http" && loopbackHost(url->host()))) return {};
  return Status::error(kPlainHttpRefused);
}

std::string resolveDeviceName(const std::string& typed) {
  if (!typed.empty()) return typed;
  std::string host = settings().hostName();
  return host.empty() ? kDefaultDeviceName : host;
}

void pairingFailed(HttpResponse& response, const std::string& message) {
  writeJSON(response, 401, Json{{"error", "pairing_failed"}, {"message", message}});
}

void denyLocalRequest(HttpResponse& response) {
  writeJSON(response, 403, Json{{"error", "local_request_denied"}});
}

// The cloud's pairing reply as relied on; a member of the wrong type is an error.
struct PairReply {
  bool ok = false;
  std::string deviceToken;
  std::string deviceName;
  std::string accountEmail;
};

Result<PairReply> readPairReply(const Json& reply) {
  PairReply out;
  Json device = Json::object();
  Json account = Json::object();
  Status s = readField(reply, "ok", out.ok);
  if (s.ok()) s = readField(reply, "device_token", out.deviceToken);
  if (s.ok()) s = readObjectField(reply, "device", device);
  if (s.ok()) s = readObjectField(reply, "account", account);
  if (s.ok()) s = readField(device, "name", out.deviceName);
  if (s.ok()) s = readField(account, "email", out.accountEmail);
  if (!s.ok()) return s;
  return out;
}

bool validEscapes(std::string_view raw) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !hex(raw[i + 1]) || !hex(raw[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool isFormBody(const HttpRequest& request) {
  std::string type = request.header("Content-Type");
  type = asciiLower(trimSpace(std::string_view(type).substr(0, type.find(';'))));
  return type == kFormContentType;
}

using Form = std::vector<std::pair<std::string, std::string>>;

// The form's pairs: URL-encoded body fields first, then the query's. Error on a body that cannot
// be read or is too long, or a malformed escape.
Result<Form> readForm(HttpRequest& request) {
  Form form;
  if (isFormBody(request)) {
    Result<std::string> body = request.readBodyUpTo(kSetupFormLimit + 1);
    if (!body.ok()) return body.status();
    if (body->size() > kSetupFormLimit) return Status::error("form body too large");
    if (!validEscapes(*body)) return Status::error("malformed escape in form body");
    form = parseQuery(*body);
  }
  if (!validEscapes(request.rawQuery())) return Status::error("malformed escape in query");
  for (auto& field : parseQuery(request.rawQuery())) form.push_back(std::move(field));
  return form;
}

std::string formValue(const Form& form, std::string_view key) {
  for (const auto& [name, value] : form) {
    if (name == key) return value;
  }
  return "";
}

}  // namespace

void connectHandler(HttpRequest&, HttpResponse& response) {
  const Config cfg = readConfig();
  const bool isPaired = paired();
  const std::string page =
      fillPage(embedded::connect_html, {{"BASE_CSS", embedded::bridge_page_css, true},
                                        {"PAIRED", isPaired ? "1" : ""},
                                        {"UNPAIRED", isPaired ? "" : "1"},
                                        {"DEVICE_NAME", cfg.DeviceName},
                                        {"ACCOUNT_EMAIL", cfg.AccountEmail},
                                        {"CSRF", csrfToken()}});
  response.setHeader("Cache-Control", "no-store");
  sendPage(response, page, kConnectPolicy);
}

void pairHandler(HttpRequest& request, HttpResponse& response) {
  PairRequest pair;
  std::optional<std::string> callBody;
  // Every way out leaves no copy of the password behind.
  struct Wiper {
    PairRequest& pair;
    std::optional<std::string>& callBody;
    ~Wiper() {
      wipe(pair.password);
      if (callBody) wipe(*callBody);
    }
  } wiper{pair, callBody};

  Result<std::string> body = request.readBodyUpTo(kPairBodyLimit);
  const bool decoded = body.ok() && decodePairRequest(*body, pair);
  if (body.ok()) wipe(*body);
  if (!decoded || !localRequestAuthorized(request, pair.csrf)) {
    denyLocalRequest(response);
    return;
  }

  const std::string email = asciiLower(trimSpace(pair.email));
  if (email.empty() || pair.password.empty()) {
    writeJSON(response, 400, Json{{"error", "email_and_password_required"}});
    return;
  }
  const Config& cfg = config();
  if (Status allowed = passwordMayGoTo(cfg.CloudURL); !allowed.ok()) {
    pairingFailed(response, allowed.message());
    return;
  }

  const std::string deviceName = resolveDeviceName(trimSpace(pair.deviceName));
  Json call{{"agent_version", kVersion},
            {"device_name", deviceName},
            {"email", email},
            {"hostname", deviceName},
            {"installation_id", cfg.InstallationID},
            {"password", pair.password},
            {"platform", platformKind()}};
  callBody = encodeJSON(call);
  wipeStrings(call);

  Json reply = Json::object();
  // The address was checked above, not wherever a redirect would lead: the password goes to the
  // configured address or nowhere.
  const Status called = cloudJSON(kPairEndpoint.method, kPairEndpoint.path, callBody, &reply,
                                  kPairEndpoint.timeout, "", /*followRedirects=*/false);
  wipe(pair.password);
  wipe(*callBody);
  if (!called.ok()) {
    pairingFailed(response, called.message());
    return;
  }
  Result<PairReply> paired = readPairReply(reply);
  if (!paired.ok()) {
    pairingFailed(response, paired.message());
    return;
  }
  if (!paired->ok || !usableToken(paired->deviceToken)) {
    pairingFailed(response, kIncompletePairing);
    return;
  }

  // The account e-mail and device name stay in memory even when saving fails.
  updateConfig([&](Config& c) {
    c.AccountEmail = paired->accountEmail;
    c.DeviceName = paired->deviceName;
  });
  if (Status saved = replaceDeviceToken(paired->deviceToken); !saved.ok()) {
    writeJSON(response, 500,
              Json{{"error", "credential_save_failed"}, {"message", saved.message()}});
    return;
  }
  updateStatus([](StatusRecord& status) { status.lastError.clear(); });
  triggerTelemetry();
  writeJSON(response, 200,
            Json{{"ok", true},
                 {"device_name", paired->deviceName},
                 {"account_email", paired->accountEmail}});
}

void disconnectHandler(HttpRequest& request, HttpResponse& response) {
  Result<std::string> body = request.readBodyUpTo(kDisconnectBodyLimit);
  std::string csrf;
  bool decoded = false;
  if (body.ok()) {
    Result<Json> parsed = parseFirstJSON(*body);
    decoded = parsed.ok() && (parsed->is_object() || parsed->is_null()) &&
              readField(*parsed, "csrf", csrf).ok();
  }
  if (!decoded || !localRequestAuthorized(request, csrf)) {
    denyLocalRequest(response);
    return;
  }

  updateConfig([](Config& c) {
    c.AccountEmail.clear();
    c.DeviceName.clear();
  });
  if (!replaceDeviceToken("").ok()) {
    writeJSON(response, 500, Json{{"error", "save_failed"}});
    return;
  }
  writeJSON(response, 200, Json{{"ok", true}});
}

void setupHandler(HttpRequest& request, HttpResponse& response) {
  if (request.method() != "POST") {
    const std::string page =
        fillPage(embedded::setup_html, {{"BASE_CSS", embedded::bridge_page_css, true},
                                        {"CSRF", csrfToken()}});
    sendPage(response, page);
    return;
  }
  Result<Form> form = readForm(request);
  if (!form.ok()) {
    response.sendText(400, "bad form");
    return;
  }
  if (!localRequestAuthorized(request, formValue(*form, "csrf"))) {
    response.sendText(403, "local request denied");
    return;
  }
  const std::string token = trimSpace(formValue(*form, "token"));
  if (!usableToken(token)) {
    response.sendText(400, kTokenTooShort);
    return;
  }
  if (Status saved = replaceDeviceToken(token); !saved.ok()) {
    response.sendText(500, "Could not save token: " + saved.message());
    return;
  }
  updateStatus([](StatusRecord& status) { status.lastError.clear(); });
  response.redirect(303, "/status");
}

void dashboardHandler(HttpRequest&, HttpResponse& response) {
  if (!paired()) {
    response.redirect(303, "/connect");
    return;
  }
  Json reply = Json::object();
  Status called = callEndpoint(kDashboardTicketEndpoint, std::nullopt, &reply);
  bool ok = false;
  std::string ticket;
  if (called.ok()) called = readField(reply, "ok", ok);
  if (called.ok()) called = readField(reply, "ticket", ticket);
  if (called.ok() && ok && !ticket.empty()) {
    std::string base = config().CloudURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.redirect(303, base + kDashboardLoginPath + queryEscape(ticket));
    return;
  }
  updateStatus([&called](StatusRecord& status) {
    if (!called.ok()) status.lastError = called.message();
    status.cloudOk = false;
  });
  response.redirect(303, "/connect?reconnect=1");
}

}  // namespace quillon
