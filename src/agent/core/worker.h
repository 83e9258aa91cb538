// Single-flight background workers: each kind of background work runs at most once at a time,
// across the whole process and across stops and starts of the agent core.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quillon {

// Worker names, as they appear in the failure message.
inline constexpr char kTelemetryWorker[] = "telemetry";
inline constexpr char kJobPollWorker[] = "job poll";
inline constexpr char kAutoSpeedWorker[] = "automatic speed test";
inline constexpr char kManualSpeedWorker[] = "speed test";

// Busy flags, one per kind: 0 idle, 1 running. Changed only atomically; live for the process.
std::atomic<uint32_t>& telemetryBusy();
std::atomic<uint32_t>& jobPollBusy();
std::atomic<uint32_t>& autoSpeedBusy();
std::atomic<uint32_t>& manualSpeedBusy();  // a test started from the Control Center

// Starts `work` on a background task of its own unless `busy` shows one of its kind running (then
// the request is dropped silently); returns at once. An exception escaping `work` becomes the log
// line and last error "<name> recovered from an internal error: <what>"; the flag is released
// last in every case.
void runWorker(const std::string& name, std::atomic<uint32_t>& busy, std::function<void()> work);

// Makes triggerTelemetry() (process/trigger.h) start `upload` on the telemetry worker.
void installTelemetryTrigger(std::function<void()> upload);

}  // namespace quillon
