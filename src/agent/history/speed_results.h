// The last speed test results, kept in the history's database (store.h), table speed_results: each
// result's JSON object whole beside its time, so a result can gain fields without a migration.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

inline constexpr size_t kSpeedResultsKept = 20;

// Stores a speed result (a map with a numeric "ts") unless one with that "ts" is kept already;
// keeps the newest kSpeedResultsKept. Safe for concurrent use. Error: "history <path>: <cause>".
Status appendSpeedResult(const std::string& dir, const Json& result);

// The kept speed results, oldest first; unreadable ones skipped.
std::vector<Json> readSpeedResults(const std::string& dir);

}  // namespace quillon
