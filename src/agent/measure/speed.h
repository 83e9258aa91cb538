// Speed tests, on demand and on the cloud's schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quillon {

// What one test may spend. Tests shrink them.
struct SpeedLimits {
  std::chrono::milliseconds transferBudget{25000};  // download and upload together
  uint64_t downloadBytes = 150'000'000;
  uint64_t uploadBytes = 60'000'000;
};

// Runs one test ("manual" or "auto") against settings().speedTestBase, publishes it as the last
// speed result and yields it: ts, down_mbps, up_mbps, ping_ms, mode, error. Never fails: a failed
// transfer leaves its figure null and its text in error. Safe for concurrent use: only one test
// runs at a time, a second caller waits for the running one to end (two at once would share the
// line and halve each other's figures).
//
// Each direction is a series of transfers on one kept connection, growing from 100 kB towards
// 25 MB until the transfers that count have lasted two seconds in all, the direction's bytes are
// spent, or the next one would not end in time. A download is timed from its first body byte to
// its last, an upload from sending its request to the first byte of the reply, less that wait
// for an empty upload on the same connection; set-up is never timed.
Json speedTest(const std::string& mode);

// Before the transfers, the idle latency is the median of kIdleLatencySamples small requests;
// while each direction's transfers run, a small request every kLatencySampleInterval gives that
// direction's loaded latency (their median). The history keeps the result with these keys added:
// idle_ms, loaded_down_ms, loaded_up_ms, latency_increase_ms (the larger loaded figure less the
// idle one), grade (latencyGrade of the increase), bytes_down and bytes_up (bytes moved, each
// latency sample counted as kLatencySampleBytes down); a figure that could not be had is null.
inline constexpr int kIdleLatencySamples = 10;
inline constexpr std::chrono::milliseconds kLatencySampleInterval{150};
inline constexpr uint64_t kLatencySampleBytes = 1000;

// speedTest within `limits`.
Json speedTestWithin(const std::string& mode, const SpeedLimits& limits);

// The right to run the one speed test of the moment; given up when the last copy goes.
struct SpeedTurn;

// The turn when no speed test runs (whoever started it); nullptr otherwise.
std::shared_ptr<SpeedTurn> trySpeedTurn();

// speedTestWithin on a turn already held.
Json speedTestOnTurn(const SpeedTurn& turn, const std::string& mode, const SpeedLimits& limits);

// What a test within `limits` may move, in bytes, down and up together.
uint64_t speedBudgetBytes(const SpeedLimits& limits);

// The running test as it goes. Safe for concurrent use.
struct SpeedProgress {
  bool running = false;
  std::string mode;                // of the running test
  std::string phase;               // "ping", "latency", "download", "upload"; empty when none runs
  std::optional<double> rateMbps;  // of the phase's last timed transfer
  uint64_t bytesUsed = 0;          // down and up so far, latency samples counted
  uint64_t budgetBytes = 0;        // speedBudgetBytes of its limits
};
SpeedProgress speedProgress();

// The last test's result as the history keeps it (with the latency keys); nullptr until a test
// has ended in this process.
std::shared_ptr<const Json> lastLocalSpeedResult();

// "A+" for an increase in latency under load below 5 ms, "A" below 30, "B" below 60, "C" below
// 200, "D" below 400, "F" otherwise.
std::string latencyGrade(double increaseMs);

// The median of `values` (the mean of the middle two for an even count); nullopt when empty.
std::optional<double> medianOf(std::vector<double> values);

// One timed transfer.
struct TransferSample {
  uint64_t bytes = 0;  // bytes moved within `seconds`
  double seconds = 0;
};

// A direction's figure in Mbit/s (10^6 bits per second): the 90th percentile, interpolated
// between ranks, of the rates of the samples that lasted at least 50 ms; the rate of the longest
// sample when none did; nullopt without a sample.
std::optional<double> directionMbps(const std::vector<TransferSample>& samples);

// The last published speed result; nullptr until a test has ended. Guarded by the speed lock.
std::shared_ptr<const Json> lastSpeedResult();

// The automatic schedule's state. Touched only by the automatic speed test worker, one run at a
// time, so it has no lock.
struct SpeedSchedule {
  // The last agent/config reply, kept whole; automatic and live tests off until one arrives.
  Json settings = {{"speed_auto", false}, {"speed_interval", "30m"}, {"speed_live", false}};
  std::optional<std::chrono::steady_clock::time_point> lastFetch;     // last successful fetch
  std::optional<std::chrono::steady_clock::time_point> lastAutoTest;  // start of the last test
};

// Runs an automatic speed test when the cloud's settings say one is due (process-wide schedule).
void autoSpeedIfDue();

// One step of `schedule` at `now`: refreshes the settings from agent/config when the last fetch
// is more than a minute old (a failure keeps the old ones), then, when a test is due, runs one
// with mode "auto" and posts it to agent/speed (a failed post is dropped).
void autoSpeedIfDue(SpeedSchedule& schedule, std::chrono::steady_clock::time_point now);

// "30m", "2h"... : n minutes, or n hours when the last byte is "h"; 30 minutes when there are
// fewer than two bytes or n is not a whole number of at least 1. Saturates instead of overflowing.
std::chrono::minutes parseInterval(std::string_view text);

}  // namespace quillon
