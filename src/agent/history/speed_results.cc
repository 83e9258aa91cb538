#include "history/speed_results.h"

#include <algorithm>

#include "history/store.h"

namespace quillon {

std::vector<Json> readSpeedResults(const std::string& dir) {
  std::vector<Json> results;
  Result<Database> db = openHistoryReader(dir);
  if (!db.ok()) return results;
  Result<Statement> select =
      db->prepare("SELECT result FROM speed_results ORDER BY ts DESC LIMIT ?1");
  if (!select.ok()) return results;
  select->bind(1, static_cast<int64_t>(kSpeedResultsKept));
  for (Result<bool> row = select->step(); row.ok() && *row; row = select->step()) {
    Result<Json> parsed = parseJSON(select->text(0));
    if (parsed.ok() && parsed->is_object()) results.push_back(std::move(*parsed));
  }
  std::reverse(results.begin(), results.end());
  return results;
}

Status appendSpeedResult(const std::string& dir, const Json& result) {
  const std::optional<double> ts = numberAt(result, "ts");
  if (!ts) return {};
  const std::string text = encodeJSON(result);
  return withHistoryWriter(dir, [&](Database& db) {
    Transaction transaction(db);
    if (!transaction.begun().ok()) return transaction.begun();
    Result<Statement> add =
        db.prepare("INSERT OR IGNORE INTO speed_results (ts, result) VALUES (?1, ?2)");
    if (!add.ok()) return add.status();
    if (Status s = add->bind(1, *ts).bind(2, text).run(); !s.ok()) return s;
    Result<Statement> trim = db.prepare(
        "DELETE FROM speed_results WHERE ts NOT IN "
        "(SELECT ts FROM speed_results ORDER BY ts DESC LIMIT ?1)");
    if (!trim.ok()) return trim.status();
    if (Status s = trim->bind(1, static_cast<int64_t>(kSpeedResultsKept)).run(); !s.ok()) return s;
    return transaction.commit();
  });
}

}  // namespace quillon
