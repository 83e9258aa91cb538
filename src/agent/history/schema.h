// The tables of <data>/history/history.db and the steps that bring a database of any earlier
// version up to this one. The version is the database's PRAGMA user_version.
#pragma once

#include "history/sqlite.h"
#include "platform/result.h"

namespace quillon {

// The version this code reads and writes. A new version appends one step to the list in
// schema.cc and raises this by one.
inline constexpr int kHistorySchemaVersion = 4;

// The length of the periods whose sums the table spans keeps: span n covers [300 n, 300 n + 300).
inline constexpr int kHistorySpanSeconds = 300;

// The database's version. Error as Database::exec's.
Result<int> historySchemaVersion(Database& db);

// Brings `db` from its version up to `target` (at most kHistorySchemaVersion), each step in its
// own transaction with its version. A database newer than `target` is left alone. Error as
// Database::exec's; the steps already committed stay.
Status migrateHistory(Database& db, int target = kHistorySchemaVersion);

}  // namespace quillon
