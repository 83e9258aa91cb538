// Remote jobs: poll the cloud, run each job, post each result.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "jobs/ping_job.h"
#include "jobs/trace_job.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

// What the jobs run. defaultJobTools() gives the agent's own; tests put fakes in their place.
struct JobTools {
  PingFunction ping;                                  // pingOnce
  CommandRunner run;                                  // runCommand
  std::function<Json()> worldMap;                     // worldMap
  std::function<Json(const std::string&)> speedTest;  // speedTest, called with "manual"
};
JobTools defaultJobTools();

// Default targets of ping and trace jobs whose request names no host.
inline constexpr char kDefaultPingHost[] = "8.8.8.8";
inline constexpr char kDefaultTraceHost[] = "1.1.1.1";
inline constexpr int64_t kDefaultPingCount = 4;

// One poll of agent/jobs and all of its jobs, one after another, each result posted to
// agent/jobs/result before the next job starts. A failed poll runs nothing; a failed post is
// dropped. Logs nothing.
void pollJobs();
// The same, with `tools`.
void pollJobsWith(const JobTools& tools);

// Runs a job of `type` ("ping", "trace", "worldmap", "speedtest") with `request` (a JSON object)
// and yields its result object. Error: "invalid host" or "unsupported job type".
Result<Json> executeJob(const std::string& type, const Json& request, const JobTools& tools);

// Whether `host` may be given to ping or trace: 1 to 253 bytes of ASCII letters, digits, "_", ".",
// ":" and "-", not beginning with "-".
bool validHost(std::string_view host);

}  // namespace quillon
