#include "devcloud.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard.h"
#include "device.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/random.h"
#include "platform/reply.h"
#include "platform/url.h"

namespace quillon::devcloud {
namespace {

using Clock = std::chrono::system_clock;

// Request bodies: telemetry records and job results are a few kilobytes; forms far less.
constexpr size_t kMaxJSONBody = 1 << 20;
constexpr size_t kMaxFormBody = 64 * 1024;
constexpr char kSessionCookie[] = "devcloud_session";
// Random bytes in device tokens, tickets and session ids (48 hexadecimal characters).
constexpr size_t kSecretBytes = 24;
// The password that pairing refuses, so the agent's failure path can be seen.
constexpr char kRefusedPassword[] = "wrong";

// The endpoints of the cloud API, by their path beneath kApiPrefix.
constexpr const char* kEndpointNames[] = {
    "agent/pair",   "agent/identity", "agent/dashboard-ticket",
    "ingest",       "agent/jobs",     "agent/jobs/result",
    "agent/config", "agent/speed",    "agent/dashboard-login"};

struct Ticket {
  std::string deviceID;
  Clock::time_point expires;
  bool used = false;
};

struct Session {
  std::string deviceID;
  Clock::time_point expires;
};

// The next replies of one endpoint that fail on purpose.
struct Failure {
  int status = 500;
  int64_t remaining = 0;
  std::string body;
};

struct Cloud {
  DevCloudOptions options;
  Mutex mutex;
  std::map<std::string, Device> devices QUILLON_GUARDED_BY(mutex);      // by Device::id
  std::map<std::string, std::string> tokens QUILLON_GUARDED_BY(mutex);  // bearer token -> id
  // installation id -> Device::id
  std::map<std::string, std::string> installations QUILLON_GUARDED_BY(mutex);
  std::map<std::string, Ticket> tickets QUILLON_GUARDED_BY(mutex);
  std::map<std::string, Session> sessions QUILLON_GUARDED_BY(mutex);
  std::map<std::string, Failure> failures QUILLON_GUARDED_BY(mutex);  // by endpoint name
  std::string latestDevice QUILLON_GUARDED_BY(mutex);  // id of the device paired last
  int nextDevice QUILLON_GUARDED_BY(mutex) = 1;
  int64_t nextJob QUILLON_GUARDED_BY(mutex) = 1;

  double nowSeconds() const {
    return std::chrono::duration<double>(options.now().time_since_epoch()).count();
  }
};

void sendError(HttpResponse& response, int status, std::string_view code,
               std::string_view message = {}) {
  Json body = {{"ok", false}, {"error", code}};
  if (!message.empty()) body["message"] = message;
  writeCloudJSON(response, status, body);
}

// Every route serves one method; the others are told which.
void refuseMethod(HttpRequest&, HttpResponse& response, const std::vector<std::string>& allowed) {
  std::string allow;
  for (const std::string& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
  response.setHeader("Allow", std::move(allow));
  sendError(response, 405, "method_not_allowed");
}

struct JSONBody {
  std::string text;  // as received
  Json object;
};

// The body, which must be a JSON object. Answers the request itself and yields nullopt when it is
// not one.
std::optional<JSONBody> readJSONBody(HttpRequest& request, HttpResponse& response) {
  Result<std::string> body = request.readBodyUpTo(kMaxJSONBody + 1);
  if (!body.ok() || body->size() > kMaxJSONBody) {
    sendError(response, 413, "body_too_large");
    return std::nullopt;
  }
  Result<Json> parsed = parseJSON(*body);
  if (!parsed.ok() || !parsed->is_object()) {
    sendError(response, 400, "invalid_json",
              parsed.ok() ? "the body must be a JSON object" : parsed.message());
    return std::nullopt;
  }
  return JSONBody{std::move(*body), std::move(*parsed)};
}

std::optional<Json> readJSONObject(HttpRequest& request, HttpResponse& response) {
  std::optional<JSONBody> body = readJSONBody(request, response);
  if (!body) return std::nullopt;
  return std::move(body->object);
}

std::string bearerToken(HttpRequest& request) {
  const std::string header = request.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (header.compare(0, prefix.size(), prefix) != 0) return {};
  return header.substr(prefix.size());
}

std::string cookieValue(HttpRequest& request, std::string_view name) {
  const std::string header = request.header("Cookie");
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
    pos = end + 1;
  }
  return {};
}

// Answers an injected failure when one is armed for `endpoint`; true when it did.
bool injectedFailure(Cloud& cloud, std::string_view endpoint, HttpResponse& response)
    QUILLON_REQUIRES(cloud.mutex) {
  auto it = cloud.failures.find(std::string(endpoint));
  if (it == cloud.failures.end() || it->second.remaining <= 0) return false;
  const Failure failure = it->second;
  if (--it->second.remaining == 0) cloud.failures.erase(it);
  response.setHeader("Content-Type", "application/json");
  response.send(failure.status, failure.body);
  return true;
}

template <class T>
void keepLast(std::deque<T>& records, T record) {
  records.push_back(std::move(record));
  while (records.size() > kKeptRecords) records.pop_front();
}

Json jobJSON(const Job& job) {
  return {{"id", job.id}, {"type", job.type}, {"request", job.request}};
}

Json receivedJSON(const std::deque<Received>& records) {
  Json out = Json::array();
  for (const Received& r : records) {
    out.push_back({{"received_at", r.receivedAt}, {"record", r.record}});
  }
  return out;
}

Json deviceSummary(const Device& d) {
  return {{"id", d.id},
          {"name", d.name},
          {"email", d.email},
          {"installation_id", d.installationID},
          {"platform", d.platform},
          {"hostname", d.hostname},
          {"agent_version", d.agentVersion},
          {"paired_at", d.pairedAt}};
}

Json deviceState(const Device& d) {
  Json state = deviceSummary(d);
  state["telemetry"] = receivedJSON(d.telemetry);
  Json history = Json::array();
  for (const HistoryPoint& p : d.history) {
    history.push_back({{"ts", p.ts},
                       {"online", p.online},
                       {"latency", p.latency ? Json(*p.latency) : Json(nullptr)},
                       {"loss", p.loss}});
  }
  state["history"] = std::move(history);
  state["speed_results"] = receivedJSON(d.speedResults);
  state["speed_settings"] = d.speedSettings;
  state["queued_jobs"] = Json::array();
  for (const Job& job : d.queued) state["queued_jobs"].push_back(jobJSON(job));
  state["sent_jobs"] = Json::array();
  for (const Job& job : d.sent) state["sent_jobs"].push_back(jobJSON(job));
  state["job_results"] = Json::array();
  for (const JobResult& r : d.results) {
    state["job_results"].push_back({{"id", r.id},
                                    {"type", r.type},
                                    {"request", r.request},
                                    {"ok", r.ok},
                                    {"result", r.result},
                                    {"received_at", r.receivedAt},
                                    {"body", r.body}});
  }
  state["calls"] = Json::object();
  for (const auto& [endpoint, count] : d.calls) state["calls"][endpoint] = count;
  return state;
}

Json defaultSpeedSettings() {
  return {{"speed_auto", false}, {"speed_interval", "30m"}, {"speed_live", false}};
}

// Queues a job. Error: the reason a test or the dashboard gets back.
Status queueJob(Cloud& cloud, Device& device, std::optional<Json> id, std::string type,
                Json request) QUILLON_REQUIRES(cloud.mutex) {
  if (type.empty()) return Status::error("a job needs a type");
  if (id.has_value()) {
    auto same = [&](const Job& job) { return job.id == *id; };
    if (std::any_of(device.queued.begin(), device.queued.end(), same) ||
        std::any_of(device.sent.begin(), device.sent.end(), same)) {
      return Status::error("a job with this id is waiting already");
    }
    if (id->is_number_integer() && id->get<int64_t>() >= cloud.nextJob) {
      cloud.nextJob = id->get<int64_t>() + 1;
    }
  } else {
    id = cloud.nextJob++;
  }
  device.queued.push_back(Job{*id, std::move(type), std::move(request), cloud.nowSeconds()});
  return {};
}

// ---- Cloud API ----

// Pairing: any non-empty e-mail and password except the refused password.
void pair(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  std::optional<Json> body = readJSONObject(request, response);
  if (!body) return;
  MutexLock lock(cloud.mutex);
  if (injectedFailure(cloud, "agent/pair", response)) return;
  const std::string email = textAt(*body, "email");
  const std::string password = textAt(*body, "password");
  if (email.empty() || password.empty()) {
    sendError(response, 400, "missing_credentials", "e-mail and password are required");
    return;
  }
  if (password == kRefusedPassword) {
    sendError(response, 401, "invalid_credentials", "wrong e-mail or password");
    return;
  }
  const std::string installation = textAt(*body, "installation_id");
  std::string id;
  if (auto known = cloud.installations.find(installation);
      !installation.empty() && known != cloud.installations.end()) {
    id = known->second;
    cloud.tokens.erase(cloud.devices[id].token);  // a new pairing revokes the old token
  } else {
    id = "d" + std::to_string(cloud.nextDevice++);
    cloud.devices[id].id = id;
    cloud.devices[id].speedSettings = defaultSpeedSettings();
    if (!installation.empty()) cloud.installations[installation] = id;
  }
  Device& device = cloud.devices[id];
  device.token = randomToken(kSecretBytes);
  device.email = email;
  device.name = textAt(*body, "device_name");
  device.installationID = installation;
  device.platform = textAt(*body, "platform");
  device.hostname = textAt(*body, "hostname");
  device.agentVersion = textAt(*body, "agent_version");
  device.pairedAt = cloud.nowSeconds();
  cloud.tokens[device.token] = id;
  cloud.latestDevice = id;
  writeCloudJSON(response, 200,
                 Json{{"ok", true},
                      {"device_token", device.token},
                      {"device", {{"id", device.id}, {"name", device.name}}},
                      {"account", {{"email", device.email}}}});
}

using DeviceHandler =
    std::function<void(Cloud&, Device&, const JSONBody& body, HttpRequest&, HttpResponse&)>;

// An endpoint that needs a known bearer token. `withBody` reads a JSON object body first.
Handler deviceEndpoint(std::shared_ptr<Cloud> cloud, std::string endpoint, bool withBody,
                       DeviceHandler handler) {
  return [cloud, endpoint, withBody, handler](HttpRequest& request, HttpResponse& response) {
    JSONBody body{"", Json::object()};
    if (withBody) {
      std::optional<JSONBody> read = readJSONBody(request, response);
      if (!read) return;
      body = std::move(*read);
    }
    MutexLock lock(cloud->mutex);
    auto known = cloud->tokens.find(bearerToken(request));
    if (known == cloud->tokens.end()) {
      sendError(response, 401, "unauthorized", "unknown device token");
      return;
    }
    Device& device = cloud->devices[known->second];
    ++device.calls[endpoint];
    if (injectedFailure(*cloud, endpoint, response)) return;
    handler(*cloud, device, body, request, response);
  };
}

void identity(Cloud&, Device& device, const JSONBody&, HttpRequest&, HttpResponse& response) {
  writeCloudJSON(response, 200,
                 Json{{"ok", true},
                      {"device", {{"id", device.id}, {"name", device.name}}},
                      {"account", {{"email", device.email}}}});
}

void dashboardTicket(Cloud& cloud, Device& device, const JSONBody&, HttpRequest&,
                     HttpResponse& response) QUILLON_REQUIRES(cloud.mutex) {
  const Clock::time_point now = cloud.options.now();
  std::erase_if(cloud.tickets, [&](const auto& entry) { return entry.second.expires < now; });
  const std::string ticket = randomToken(kSecretBytes);
  cloud.tickets[ticket] = Ticket{device.id, now + kTicketLifetime, false};
  writeCloudJSON(response, 200,
                 Json{{"ok", true}, {"ticket", ticket}, {"expires_in", kTicketLifetime.count()}});
}

// The chart point of a telemetry record; nullopt when it carries no sample time.
std::optional<HistoryPoint> historyPoint(const Json& record) {
  const Json& sample = objectAt(record, "sample");
  const std::optional<double> ts = numberAt(sample, "ts");
  if (!ts) return std::nullopt;
  HistoryPoint point;
  point.ts = *ts;
  point.online = trueAt(sample, "online");
  if (const std::optional<double> latency = numberAt(sample, "latency")) point.latency = *latency;
  if (const std::optional<double> loss = numberAt(sample, "loss")) point.loss = *loss;
  return point;
}

void ingest(Cloud& cloud, Device& device, const JSONBody& body, HttpRequest&,
            HttpResponse& response) {
  keepLast(device.telemetry, Received{cloud.nowSeconds(), body.object});
  if (const auto point = historyPoint(body.object)) {
    const auto at = std::upper_bound(
        device.history.begin(), device.history.end(), point->ts,
        [](double ts, const HistoryPoint& p) { return ts < p.ts; });
    device.history.insert(at, *point);
    while (device.history.size() > kKeptPoints) device.history.pop_front();
  }
  writeCloudJSON(response, 200, Json{{"ok", true}});
}

// Hands every queued job out once.
void jobs(Cloud&, Device& device, const JSONBody&, HttpRequest&, HttpResponse& response) {
  Json list = Json::array();
  for (Job& job : device.queued) {
    list.push_back(jobJSON(job));
    device.sent.push_back(std::move(job));
  }
  device.queued.clear();
  writeCloudJSON(response, 200, Json{{"jobs", list}});
}

void jobResult(Cloud& cloud, Device& device, const JSONBody& body, HttpRequest&,
               HttpResponse& response) {
  const Json* id = findField(body.object, "id");
  const Json* ok = findField(body.object, "ok");
  const Json* result = findField(body.object, "result");
  if (id == nullptr || id->is_null() || ok == nullptr || !ok->is_boolean() || result == nullptr ||
      !result->is_object()) {
    sendError(response, 400, "invalid_result", "expected id, ok (boolean) and result (object)");
    return;
  }
  auto job = std::find_if(device.sent.begin(), device.sent.end(),
                          [&](const Job& j) { return j.id == *id; });
  if (job == device.sent.end()) {
    sendError(response, 404, "unknown_job", "no job with this id is waiting for a result");
    return;
  }
  keepLast(device.results, JobResult{job->id, job->type, job->request, ok->get<bool>(), *result,
                                     cloud.nowSeconds(), body.text});
  device.sent.erase(job);
  writeCloudJSON(response, 200, Json{{"ok", true}});
}

void speedConfig(Cloud&, Device& device, const JSONBody&, HttpRequest&, HttpResponse& response) {
  writeCloudJSON(response, 200, device.speedSettings);
}

void speedResult(Cloud& cloud, Device& device, const JSONBody& body, HttpRequest&,
                 HttpResponse& response) {
  keepLast(device.speedResults, Received{cloud.nowSeconds(), body.object});
  writeCloudJSON(response, 200, Json{{"ok", true}});
}

// ---- Browser: sign-in with a ticket, then a session cookie ----

constexpr char kAgainHint[] =
    " Open the dashboard from the agent again: http://127.0.0.1:8765/dashboard";

void dashboardLogin(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  MutexLock lock(cloud.mutex);
  if (injectedFailure(cloud, "agent/dashboard-login", response)) return;
  auto ticket = cloud.tickets.find(request.query("ticket"));
  const Clock::time_point now = cloud.options.now();
  if (ticket == cloud.tickets.end() || !cloud.devices.count(ticket->second.deviceID)) {
    sendPage(response, 403,
             messagePage("Sign-in link not valid",
                         std::string("This sign-in link is not valid.") + kAgainHint));
    return;
  }
  if (ticket->second.used) {
    sendPage(response, 403,
             messagePage("Sign-in link already used",
                         std::string("This sign-in link has already been used.") + kAgainHint));
    return;
  }
  if (ticket->second.expires < now) {
    sendPage(response, 403,
             messagePage("Sign-in link expired",
                         std::string("This sign-in link has expired.") + kAgainHint));
    return;
  }
  ticket->second.used = true;
  std::erase_if(cloud.sessions, [&](const auto& entry) { return entry.second.expires < now; });
  const std::string session = randomToken(kSecretBytes);
  cloud.sessions[session] = Session{ticket->second.deviceID, now + kSessionLifetime};
  response.setHeader("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                       "; Path=/; HttpOnly; SameSite=Strict");
  response.redirect(303, "/dashboard");
}

// The device of the request's session, or nullptr after answering with an error page.
// Call with the cloud's mutex held.
Device* sessionDevice(Cloud& cloud, HttpRequest& request, HttpResponse& response)
    QUILLON_REQUIRES(cloud.mutex) {
  auto session = cloud.sessions.find(cookieValue(request, kSessionCookie));
  if (session == cloud.sessions.end() || session->second.expires < cloud.options.now() ||
      !cloud.devices.count(session->second.deviceID)) {
    sendPage(response, 401,
             messagePage("Not signed in",
                         std::string("This browser is not signed in to a device.") + kAgainHint));
    return nullptr;
  }
  return &cloud.devices[session->second.deviceID];
}

void dashboard(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  MutexLock lock(cloud.mutex);
  Device* device = sessionDevice(cloud, request, response);
  if (device == nullptr) return;
  const Device copy = *device;
  lock.unlock();
  sendPage(response, 200, dashboardPage(copy));
}

void dashboardPanels(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  MutexLock lock(cloud.mutex);
  Device* device = sessionDevice(cloud, request, response);
  if (device == nullptr) return;
  const Device copy = *device;
  lock.unlock();
  sendPage(response, 200, livePanels(copy));
}

std::optional<std::string> readForm(HttpRequest& request, HttpResponse& response) {
  Result<std::string> body = request.readBodyUpTo(kMaxFormBody + 1);
  if (!body.ok() || body->size() > kMaxFormBody) {
    sendPage(response, 413, messagePage("Form too large", "The form could not be read."));
    return std::nullopt;
  }
  return std::move(*body);
}

void dashboardJob(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  std::optional<std::string> form = readForm(request, response);
  if (!form) return;
  const std::string type = queryValue(*form, "type");
  const std::string host = queryValue(*form, "host");
  const std::string count = queryValue(*form, "count");
  if (type != "ping" && type != "trace" && type != "worldmap" && type != "speedtest") {
    sendPage(response, 400,
             messagePage("Job not queued", "Choose ping, trace, world map or speed test."));
    return;
  }
  Json jobRequest = Json::object();
  if (type == "ping" || type == "trace") {
    if (!host.empty()) jobRequest["host"] = host;
  }
  if (type == "ping" && !count.empty()) {
    Result<Json> number = parseJSON(count);
    if (!number.ok() || !number->is_number()) {
      sendPage(response, 400, messagePage("Job not queued", "The count must be a number."));
      return;
    }
    jobRequest["count"] = *number;
  }
  MutexLock lock(cloud.mutex);
  Device* device = sessionDevice(cloud, request, response);
  if (device == nullptr) return;
  Status queued = queueJob(cloud, *device, std::nullopt, type, jobRequest);
  if (!queued.ok()) {
    sendPage(response, 400, messagePage("Job not queued", queued.message()));
    return;
  }
  response.redirect(303, "/dashboard");
}

void dashboardSpeed(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  std::optional<std::string> form = readForm(request, response);
  if (!form) return;
  std::string interval = queryValue(*form, "speed_interval");
  if (interval.empty()) interval = "30m";
  Json settings = {{"speed_auto", queryValue(*form, "speed_auto") == "1"},
                   {"speed_live", queryValue(*form, "speed_live") == "1"},
                   {"speed_interval", interval}};
  MutexLock lock(cloud.mutex);
  Device* device = sessionDevice(cloud, request, response);
  if (device == nullptr) return;
  device->speedSettings = std::move(settings);
  response.redirect(303, "/dashboard");
}

void index(Cloud& cloud, HttpRequest&, HttpResponse& response) {
  std::vector<Device> devices;
  {
    MutexLock lock(cloud.mutex);
    for (const auto& [id, device] : cloud.devices) devices.push_back(device);
  }
  sendPage(response, 200, indexPage(devices));
}

// ---- /devcloud/: the interface for tests and scripts ----

// The device holding `token`, else the one whose id is `id`, else the one paired last; nullptr when
// there is no such device.
// Call with the cloud's mutex held.
Device* selectDevice(Cloud& cloud, const std::string& token, const std::string& id)
    QUILLON_REQUIRES(cloud.mutex) {
  std::string chosen = cloud.latestDevice;
  if (!token.empty()) {
    auto known = cloud.tokens.find(token);
    if (known == cloud.tokens.end()) return nullptr;
    chosen = known->second;
  } else if (!id.empty()) {
    chosen = id;
  }
  auto device = cloud.devices.find(chosen);
  return device == cloud.devices.end() ? nullptr : &device->second;
}

// A simple cross-site form cannot send this content type, so a web page cannot drive the
// interface from the user's browser.
bool jsonContentType(HttpRequest& request, HttpResponse& response) {
  if (request.header("Content-Type").rfind("application/json", 0) == 0) return true;
  sendError(response, 415, "unsupported_media_type", "send application/json");
  return false;
}

void listDevices(Cloud& cloud, HttpRequest&, HttpResponse& response) {
  MutexLock lock(cloud.mutex);
  Json list = Json::array();
  for (const auto& [id, device] : cloud.devices) list.push_back(deviceSummary(device));
  writeCloudJSON(response, 200, Json{{"devices", list}});
}

void showDevice(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  MutexLock lock(cloud.mutex);
  Device* device = selectDevice(cloud, request.query("token"), request.query("device"));
  if (device == nullptr) {
    sendError(response, 404, "unknown_device");
    return;
  }
  writeCloudJSON(response, 200, deviceState(*device));
}

// {"token" or "device", "type", "request" (default {}), "id" (default the next number)}. The id
// and the request are queued as given, so a test can queue a malformed job.
void addJob(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  if (!jsonContentType(request, response)) return;
  std::optional<Json> body = readJSONObject(request, response);
  if (!body) return;
  std::optional<Json> id;
  if (const Json* given = findField(*body, "id"); given != nullptr && !given->is_null()) {
    id = *given;
  }
  Json jobRequest = Json::object();
  if (const Json* given = findField(*body, "request"); given != nullptr) jobRequest = *given;
  MutexLock lock(cloud.mutex);
  Device* device = selectDevice(cloud, textAt(*body, "token"), textAt(*body, "device"));
  if (device == nullptr) {
    sendError(response, 404, "unknown_device");
    return;
  }
  Status queued = queueJob(cloud, *device, id, textAt(*body, "type"), jobRequest);
  if (!queued.ok()) {
    sendError(response, 400, "invalid_job", queued.message());
    return;
  }
  writeCloudJSON(response, 200, Json{{"ok", true}, {"id", device->queued.back().id}});
}

// {"token" or "device", "settings": object}: replaces the device's speed settings whole.
void setSpeedSettings(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  if (!jsonContentType(request, response)) return;
  std::optional<Json> body = readJSONObject(request, response);
  if (!body) return;
  const Json* settings = findField(*body, "settings");
  if (settings == nullptr || !settings->is_object()) {
    sendError(response, 400, "invalid_settings", "settings must be an object");
    return;
  }
  MutexLock lock(cloud.mutex);
  Device* device = selectDevice(cloud, textAt(*body, "token"), textAt(*body, "device"));
  if (device == nullptr) {
    sendError(response, 404, "unknown_device");
    return;
  }
  device->speedSettings = *settings;
  writeCloudJSON(response, 200, Json{{"ok", true}});
}

// {"endpoint": "agent/jobs/result", "status": 500, "count": 2, "body": optional text}: the next
// `count` replies of that endpoint fail with `status` (count 0 disarms).
void setFailure(Cloud& cloud, HttpRequest& request, HttpResponse& response) {
  if (!jsonContentType(request, response)) return;
  std::optional<Json> body = readJSONObject(request, response);
  if (!body) return;
  const std::string endpoint = textAt(*body, "endpoint");
  if (std::find(std::begin(kEndpointNames), std::end(kEndpointNames), endpoint) ==
      std::end(kEndpointNames)) {
    sendError(response, 400, "unknown_endpoint", "endpoint must be a path such as agent/jobs");
    return;
  }
  int64_t status = 500;
  int64_t count = 1;
  std::string text = R"({"error":"injected_failure","ok":false})";
  if (!readField(*body, "status", status).ok() || !readField(*body, "count", count).ok() ||
      !readField(*body, "body", text).ok() || status < 100 || status > 599 || count < 0) {
    sendError(response, 400, "invalid_failure",
              "status must be an integer from 100 to 599 and count one of 0 or more");
    return;
  }
  MutexLock lock(cloud.mutex);
  if (count == 0) {
    cloud.failures.erase(endpoint);
  } else {
    cloud.failures[endpoint] = Failure{static_cast<int>(status), count, text};
  }
  writeCloudJSON(response, 200, Json{{"ok", true}});
}

// The Host header must name this machine, so a page on another name that resolves here (DNS
// rebinding) cannot read device state or drive the interface.
bool loopbackHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    host.remove_prefix(close + 1);
  } else {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    host.remove_prefix(colon == std::string_view::npos ? host.size() : colon);
  }
  if (!host.empty()) {
    if (host.front() != ':' || host.size() == 1) return false;
    for (char c : host.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace

Router devCloudRouter(DevCloudOptions options) {
  auto cloud = std::make_shared<Cloud>();
  cloud->options = std::move(options);
  Router router;
  router.check([](HttpRequest& request, HttpResponse& response) {
    if (!loopbackHost(request.header("Host"))) {
      response.sendText(403, "host denied");
      return false;
    }
    // Nothing the stand-in serves is kept by a cache or read as another type.
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Content-Type-Options", "nosniff");
    return true;
  });
  router.methodNotAllowed(refuseMethod);

  auto plain = [cloud](void (*handler)(Cloud&, HttpRequest&, HttpResponse&)) -> Handler {
    return [cloud, handler](HttpRequest& request, HttpResponse& response) {
      handler(*cloud, request, response);
    };
  };
  const std::string api = kApiPrefix;
  router.handle(api + "agent/pair", {"POST"}, plain(pair), kMaxJSONBody + 1);
  router.handle(api + "agent/identity", {"GET"},
                deviceEndpoint(cloud, "agent/identity", false, identity));
  router.handle(api + "agent/dashboard-ticket", {"POST"},
                deviceEndpoint(cloud, "agent/dashboard-ticket", false, dashboardTicket));
  router.handle(api + "ingest", {"POST"}, deviceEndpoint(cloud, "ingest", true, ingest),
                kMaxJSONBody + 1);
  router.handle(api + "agent/jobs", {"GET"}, deviceEndpoint(cloud, "agent/jobs", false, jobs));
  router.handle(api + "agent/jobs/result", {"POST"},
                deviceEndpoint(cloud, "agent/jobs/result", true, jobResult), kMaxJSONBody + 1);
  router.handle(api + "agent/config", {"GET"},
                deviceEndpoint(cloud, "agent/config", false, speedConfig));
  router.handle(api + "agent/speed", {"POST"},
                deviceEndpoint(cloud, "agent/speed", true, speedResult), kMaxJSONBody + 1);
  router.handle(api + "agent/dashboard-login", {"GET"}, plain(dashboardLogin));

  router.handle("/", {"GET"}, plain(index));
  router.handle("/dashboard", {"GET"}, plain(dashboard));
  router.handle("/dashboard/panels", {"GET"}, plain(dashboardPanels));
  router.handle("/dashboard/job", {"POST"}, plain(dashboardJob), kMaxFormBody + 1);
  router.handle("/dashboard/speed", {"POST"}, plain(dashboardSpeed), kMaxFormBody + 1);

  router.handle("/devcloud/devices", {"GET"}, plain(listDevices));
  router.handle("/devcloud/device", {"GET"}, plain(showDevice));
  router.handle("/devcloud/jobs", {"POST"}, plain(addJob), kMaxJSONBody + 1);
  router.handle("/devcloud/speed-settings", {"POST"}, plain(setSpeedSettings), kMaxJSONBody + 1);
  router.handle("/devcloud/failures", {"POST"}, plain(setFailure), kMaxJSONBody + 1);
  return router;
}

}  // namespace quillon::devcloud
