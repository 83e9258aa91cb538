// The agent core: the local bridge's server on 127.0.0.1:8765 and the agent loop that schedules
// the background work. It can be stopped and started again while the process runs; each start
// builds everything afresh. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/result.h"
#include "process/server_options.h"

namespace quillon {

// What the agent loop runs and how often.
struct LoopWork {
  std::function<void()> uploadTelemetry;
  // While not paired: measures into the local history alone.
  std::function<void()> recordTelemetry;
  std::function<void()> pollJobs;
  std::function<void()> autoSpeedIfDue;
  std::function<void()> refreshIdentity;
  std::chrono::milliseconds telemetryPeriod{0};
  std::chrono::milliseconds jobPollPeriod{0};
  // The line watch, started with the core and stopped with it; empty: none.
  std::function<void()> startLineWatch;
  std::function<void()> stopLineWatch;
  // Tests only: called on the loop's task after each tick has been dealt with.
  enum class Tick { kTelemetry, kJobPoll };
  std::function<void(Tick)> afterTick;
};

// The real work, with the periods of the current configuration.
LoopWork agentLoopWork();

struct CoreOptions {
  int bridgePort = kBridgePort;
  // Builds the loop's work at each start; empty: agentLoopWork().
  std::function<LoopWork()> work;
};

// Starts the core; ok also when it is already running. Error (also kept as the core last error):
// "Local port 8765 is already in use. Close an older Quillon Agent first. (<bind error>)".
Status startAgentCore();
Status startAgentCore(const CoreOptions& options);

// Stops the core and returns once its server and loop have ended; does nothing when stopped.
// Workers still running finish on their own.
void stopAgentCore();

// The running flag.
bool agentCoreRunning();

// The last start or serve failure; empty after a successful start, kept across a stop.
std::string agentCoreLastError();

// Runs the loop until `stop` is requested: one telemetry upload and one identity refresh at once,
// then telemetry on each telemetry tick, job poll and speed check on each job poll tick, all only
// while the device token is usable.
void runAgentLoop(std::stop_token stop, const LoopWork& work);

}  // namespace quillon
