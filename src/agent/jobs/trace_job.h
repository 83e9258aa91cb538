// The trace job: the system's route-tracing tool against one host, its output returned as text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quillon {

// Runs a program with arguments under a time-out and yields its combined output (runCommand).
using CommandRunner =
    std::function<std::string(std::chrono::milliseconds timeout, const std::string& program,
                              const std::vector<std::string>& args)>;

// How long a trace may run, and how many characters of its output are kept.
inline constexpr std::chrono::seconds kTraceTimeout{45};
inline constexpr size_t kMaxTraceChars = 12000;

// Runs `traceroute -n -m 16 -w 1 host`, else `tracepath -n host` (found on PATH), through `run`
// and yields {host, raw: the first 12000 characters of its output, hops: []}; with neither tool,
// {host, hops: [], error: "traceroute/tracepath unavailable"}. Never fails. `host` must have
// passed validHost.
Json traceJob(const std::string& host, const CommandRunner& run);

}  // namespace quillon
