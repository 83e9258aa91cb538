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
// transfer leaves its figure null and its text in error. Safe for concurrent use.
//
// Each direction is a series of transfers on one kept connection, growing from 100 kB towards
// 25 MB until the transfers that count have lasted two seconds in all, the direction's bytes are
// spent, or the next one would not end in time. A download is timed from its first body byte to
// its last, an upload from sending its request to the first byte of the reply, less that wait
// for an empty upload on the same connection; set-up is never timed.
Json speedTest(const std::string& mode);

// speedTest within `limits`.
Json speedTestWithin(const std::string& mode, const SpeedLimits& limits);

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
