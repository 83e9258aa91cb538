#include "history/events.h"

#include "history/store.h"

namespace quillon {

Status recordLineEvent(const std::string& dir, const LineEvent& event) {
  return withHistoryWriter(dir, [&](Database& db) {
    Result<Statement> upsert = db.prepare(
        "INSERT INTO events (kind, start, end, cause, loss_percent) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (kind, start) DO UPDATE SET end = excluded.end, cause = excluded.cause, "
        "loss_percent = excluded.loss_percent");
    if (!upsert.ok()) return upsert.status();
    return upsert->bind(1, lineEventKindName(event.kind))
        .bind(2, event.start)
        .bind(3, event.end)
        .bind(4, event.cause)
        .bind(5, event.lossPercent)
        .run();
  });
}

Status recordLineEvent(const LineEvent& event) { return recordLineEvent(historyDir(), event); }

std::vector<LineEvent> readLineEvents(const std::string& dir, double from, double to) {
  std::vector<LineEvent> events;
  Result<Database> db = openHistoryReader(dir);
  if (!db.ok()) return events;
  Result<Statement> select = db->prepare(
      "SELECT kind, start, end, cause, loss_percent FROM events "
      "WHERE start < ?2 AND (end IS NULL OR end > ?1) ORDER BY start, kind");
  if (!select.ok()) return events;
  select->bind(1, from).bind(2, to);
  for (Result<bool> row = select->step(); row.ok() && *row; row = select->step()) {
    const std::optional<LineEventKind> kind = lineEventKindFromName(select->text(0));
    if (!kind) continue;
    events.push_back({*kind, select->real(1), select->optionalReal(2), select->text(3),
                      select->optionalReal(4)});
  }
  return events;
}

std::vector<LineEvent> readLineEvents(double from, double to) {
  return readLineEvents(historyDir(), from, to);
}

}  // namespace quillon
