// The last speed test results, kept beside the history in <data>/history/speed.jsonl (0600), one
// JSON object a line, newest last.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

inline constexpr size_t kSpeedResultsKept = 20;

// Appends a speed result (a map with a numeric "ts") unless one with that "ts" is kept already;
// keeps the newest kSpeedResultsKept. The file is replaced whole. Safe for concurrent use.
// Error: "history <cause>" (of the directory or the file).
Status appendSpeedResult(const std::string& dir, const Json& result);

// The kept speed results, oldest first; unreadable lines skipped.
std::vector<Json> readSpeedResults(const std::string& dir);

}  // namespace quillon
