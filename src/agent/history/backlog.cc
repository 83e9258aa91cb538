#include "history/backlog.h"

#include <optional>
#include <utility>
#include <vector>

#include "history/store.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace quillon {
namespace {

// Serialises the backlog's rounds, so that no record goes out twice. Lock order: this, then the
// history writer's; never the other way.
Mutex& backlogLock() {
  // Never destroyed: the telemetry worker may still deliver while the process exits.
  static NoDestructor<Mutex> lock;
  return *lock;
}

// Drops what is older than kBacklogMaxAge at `now`, the history's retention clock: a wall clock
// that jumped ahead does not age the backlog away.
Status dropExpired(Database& db, double now) {
  Result<Statement> drop = db.prepare("DELETE FROM backlog WHERE ts < ?1");
  if (!drop.ok()) return drop.status();
  return drop->bind(1, now - std::chrono::duration<double>(kBacklogMaxAge).count()).run();
}

// Up to `limit` pending records, oldest first, as stored.
Result<std::vector<std::pair<double, std::string>>> oldest(Database& db, size_t limit) {
  Result<Statement> select = db.prepare("SELECT ts, record FROM backlog ORDER BY ts LIMIT ?1");
  if (!select.ok()) return select.status();
  select->bind(1, static_cast<int64_t>(limit));
  std::vector<std::pair<double, std::string>> found;
  for (;;) {
    const Result<bool> row = select->step();
    if (!row.ok()) return row.status();
    if (!*row) return found;
    found.emplace_back(select->real(0), select->text(1));
  }
}

}  // namespace

Delivery classifyDelivery(const Status& sent) {
  if (sent.ok()) return Delivery::kDelivered;
  const int status = sent.httpStatus();
  // 408 and 429 ask to come back later; any other 4xx would be refused again.
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return Delivery::kRefused;
  return Delivery::kFailed;
}

void addToBacklog(const std::string& dir, const Json& record, double ts, double now) {
  MutexLock lock(backlogLock());
  const double time = historyClock(dir, now).time;
  const std::string text = encodeJSON(record);
  // A failure is logged by the history.
  (void)withHistoryWriter(dir, [&](Database& db) {
    Transaction transaction(db);
    if (!transaction.begun().ok()) return transaction.begun();
    if (Status s = dropExpired(db, time); !s.ok()) return s;
    Result<Statement> add =
        db.prepare("INSERT OR REPLACE INTO backlog (ts, record) VALUES (?1, ?2)");
    if (!add.ok()) return add.status();
    if (Status s = add->bind(1, ts).bind(2, text).run(); !s.ok()) return s;
    return transaction.commit();
  });
}

void sendBacklog(const std::string& dir, const IngestPost& post, double now) {
  MutexLock lock(backlogLock());
  const double time = historyClock(dir, now).time;
  std::vector<std::pair<double, std::string>> due;
  const Status read = withHistoryWriter(dir, [&](Database& db) {
    if (Status s = dropExpired(db, time); !s.ok()) return s;
    Result<std::vector<std::pair<double, std::string>>> found = oldest(db, kBacklogPerTick);
    if (!found.ok()) return found.status();
    due = std::move(*found);
    return Status();
  });
  if (!read.ok()) return;
  // Posted without the writer's lock: a slow cloud must not hold up the history.
  for (const auto& entry : due) {
    if (classifyDelivery(post(entry.second)) == Delivery::kFailed) break;
    // A row that cannot be removed only means the record may go out once more.
    const double ts = entry.first;
    const Status removed = withHistoryWriter(dir, [&](Database& db) {
      Result<Statement> remove = db.prepare("DELETE FROM backlog WHERE ts = ?1");
      if (!remove.ok()) return remove.status();
      return remove->bind(1, ts).run();
    });
    if (!removed.ok()) break;
  }
}

size_t backlogPending(const std::string& dir, double now) {
  MutexLock lock(backlogLock());
  const double time = historyClock(dir, now).time;
  size_t pending = 0;
  (void)withHistoryWriter(dir, [&](Database& db) {
    if (Status s = dropExpired(db, time); !s.ok()) return s;
    const Result<int64_t> count = db.integer("SELECT COUNT(*) FROM backlog");
    if (!count.ok()) return count.status();
    pending = static_cast<size_t>(*count);
    return Status();
  });
  return pending;
}

}  // namespace quillon
