#include "jobs/jobs.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "cloud/cloud.h"
#include "measure/probes.h"
#include "measure/speed.h"
#include "measure/worldmap.h"

namespace quillon {
namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr char kSpeedTestMode[] = "manual";

struct Job {
  int64_t id = 0;
  std::string type;
  Json request = Json::object();
};

// The jobs of a poll reply. Error when the reply holds something that is not a job: a non-array
// `jobs`, an entry that is not an object, an id that is not a 64-bit integer, a type that is not a
// text, a request that is not an object.
Result<std::vector<Job>> readJobs(const Json& reply) {
  std::vector<Job> jobs;
  const Json* list = findField(reply, "jobs");
  if (list == nullptr || list->is_null()) return jobs;
  if (!list->is_array()) return Status::error("jobs: not a list");
  for (const Json& entry : *list) {
    if (!entry.is_object()) return Status::error("jobs: an entry is not an object");
    Job job;
    Status s = readField(entry, "id", job.id);
    if (s.ok()) s = readField(entry, "type", job.type);
    if (s.ok()) s = readObjectField(entry, "request", job.request);
    if (!s.ok()) return s;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// A float64 the way the cloud's own tooling prints it: the shortest text that reads back the same,
// in exponent form ("1e+06") when the exponent is below -4 or 6 and above.
std::string shortestNumberText(double value) {
  char buf[64];
  const std::string scientific(
      buf, std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr);
  const size_t e = scientific.find('e');
  const int exponent = std::stoi(scientific.substr(e + 1));
  if (exponent < -4 || exponent >= 6) {
    const std::string sign = exponent < 0 ? "-" : "+";
    const int magnitude = std::abs(exponent);
    return scientific.substr(0, e) + "e" + sign + (magnitude < 10 ? "0" : "") +
           std::to_string(magnitude);
  }
  return std::string(buf,
                     std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr);
}

// The request's host as text: a string as it is, a number or boolean in its plain form, empty for
// a missing or null one; nullopt for a list or an object, which is never a valid host.
std::optional<std::string> hostText(const Json& request) {
  const Json* host = findField(request, "host");
  if (host == nullptr || host->is_null()) return std::string();
  if (host->is_string()) return host->get<std::string>();
  if (host->is_boolean()) return std::string(host->get<bool>() ? "true" : "false");
  if (host->is_number()) return shortestNumberText(host->get<double>());
  return std::nullopt;
}

// The request's count truncated toward zero; the default for anything that is not a number, and
// 0 (below the minimum) for a number too large for 64 bits.
int64_t pingCount(const Json& request) {
  const Json* count = findField(request, "count");
  if (count == nullptr || !count->is_number()) return kDefaultPingCount;
  if (count->is_number_integer() && !count->is_number_unsigned()) return count->get<int64_t>();
  const double value = std::trunc(count->get<double>());
  if (value >= 0x1p63 || value < -0x1p63) return 0;
  return static_cast<int64_t>(value);
}

Result<std::string> jobHost(const Json& request, const char* fallback) {
  std::optional<std::string> host = hostText(request);
  if (host && (host->empty() || *host == "<nil>")) host = fallback;
  if (!host || !validHost(*host)) return Status::error("invalid host");
  return *host;
}

std::string resultBody(int64_t id, const Result<Json>& outcome) {
  OrderedJson body;
  body["id"] = id;
  body["ok"] = outcome.ok();
  body["result"] = outcome.ok() ? OrderedJson(*outcome) : OrderedJson{{"error", outcome.message()}};
  return encodeJSON(body);
}

}  // namespace

JobTools defaultJobTools() { return JobTools{pingOnce, runCommand, worldMap, speedTest}; }

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes || host.front() == '-') return false;
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<Json> executeJob(const std::string& type, const Json& request, const JobTools& tools) {
  if (type == "ping") {
    Result<std::string> host = jobHost(request, kDefaultPingHost);
    if (!host.ok()) return host.status();
    return pingJob(*host, pingCount(request), tools.ping);
  }
  if (type == "trace") {
    Result<std::string> host = jobHost(request, kDefaultTraceHost);
    if (!host.ok()) return host.status();
    return traceJob(*host, tools.run);
  }
  if (type == "worldmap") return tools.worldMap();
  if (type == "speedtest") return tools.speedTest(kSpeedTestMode);
  return Status::error("unsupported job type");
}

void pollJobsWith(const JobTools& tools) {
  Json reply;
  if (!callEndpoint(kJobsEndpoint, std::nullopt, &reply).ok()) return;
  Result<std::vector<Job>> jobs = readJobs(reply);
  if (!jobs.ok()) return;
  for (const Job& job : *jobs) {
    const Result<Json> outcome = executeJob(job.type, job.request, tools);
    // A result the cloud did not take is lost; the next job runs all the same.
    (void)callEndpoint(kJobResultEndpoint, resultBody(job.id, outcome), nullptr);
  }
}

void pollJobs() { pollJobsWith(defaultJobTools()); }

}  // namespace quillon
