#include "history/schema.h"

#include <fmt/format.h>

#include <array>

namespace quillon {
namespace {

// Step n takes a database from version n to n + 1. Never change a step that has shipped: add one.
constexpr std::array<const char*, kHistorySchemaVersion> kSteps = {
    // 1: the telemetry summaries, the line's events, speed results and the cloud backlog.
    // Booleans are 0/1, absent values NULL, times Unix seconds, latencies ms, rates bytes/s.
    R"sql(
CREATE TABLE records (
  ts REAL PRIMARY KEY,
  online INTEGER NOT NULL,
  latency REAL,
  loss REAL NOT NULL,
  probe1 REAL,
  probe2 REAL,
  probe3 REAL,
  dns_ok INTEGER NOT NULL,
  dns_ms REAL,
  http_ok INTEGER NOT NULL,
  http_ms REAL,
  signal REAL,
  bw_up REAL NOT NULL,
  bw_down REAL NOT NULL,
  uploaded INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE events (
  kind TEXT NOT NULL,
  start REAL NOT NULL,
  end REAL,
  cause TEXT NOT NULL,
  loss_percent REAL,
  PRIMARY KEY (kind, start)
) WITHOUT ROWID;
CREATE INDEX events_start ON events (start);
CREATE TABLE speed_results (
  ts REAL PRIMARY KEY,
  result TEXT NOT NULL
);
CREATE TABLE backlog (
  ts REAL PRIMARY KEY,
  record TEXT NOT NULL
);
)sql",
    // 2: the echo figures of each target over a record's window, beside the record.
    R"sql(
CREATE TABLE target_windows (
  ts REAL NOT NULL,
  target TEXT NOT NULL,
  sent INTEGER NOT NULL,
  answered INTEGER NOT NULL,
  min_ms REAL,
  median_ms REAL,
  mean_ms REAL,
  p95_ms REAL,
  max_ms REAL,
  jitter_ms REAL,
  longest_loss_run INTEGER NOT NULL,
  PRIMARY KEY (ts, target)
) WITHOUT ROWID;
)sql",
    // 3: the sums of the records' figures per five minutes (kHistorySpanSeconds), so that a long
    // range is summed from a thirtieth of the rows. Each figure: its least and greatest value
    // (NULL without one), the sum and the count of its values.
    R"sql(
CREATE TABLE spans (
  span INTEGER PRIMARY KEY,
  records INTEGER NOT NULL,
  latency_min REAL,
  latency_sum REAL NOT NULL,
  latency_max REAL,
  latency_n INTEGER NOT NULL,
  loss_min REAL,
  loss_sum REAL NOT NULL,
  loss_max REAL,
  loss_n INTEGER NOT NULL,
  probe1_min REAL,
  probe1_sum REAL NOT NULL,
  probe1_max REAL,
  probe1_n INTEGER NOT NULL,
  probe2_min REAL,
  probe2_sum REAL NOT NULL,
  probe2_max REAL,
  probe2_n INTEGER NOT NULL,
  probe3_min REAL,
  probe3_sum REAL NOT NULL,
  probe3_max REAL,
  probe3_n INTEGER NOT NULL,
  dns_ms_min REAL,
  dns_ms_sum REAL NOT NULL,
  dns_ms_max REAL,
  dns_ms_n INTEGER NOT NULL,
  http_ms_min REAL,
  http_ms_sum REAL NOT NULL,
  http_ms_max REAL,
  http_ms_n INTEGER NOT NULL,
  signal_min REAL,
  signal_sum REAL NOT NULL,
  signal_max REAL,
  signal_n INTEGER NOT NULL,
  bw_up_min REAL,
  bw_up_sum REAL NOT NULL,
  bw_up_max REAL,
  bw_up_n INTEGER NOT NULL,
  bw_down_min REAL,
  bw_down_sum REAL NOT NULL,
  bw_down_max REAL,
  bw_down_n INTEGER NOT NULL
);
INSERT INTO spans SELECT CAST(ts / 300 AS INTEGER), COUNT(*),
  MIN(latency), TOTAL(latency), MAX(latency), COUNT(latency), MIN(loss), TOTAL(loss), MAX(loss), COUNT(loss), MIN(probe1), TOTAL(probe1), MAX(probe1), COUNT(probe1), MIN(probe2), TOTAL(probe2), MAX(probe2), COUNT(probe2), MIN(probe3), TOTAL(probe3), MAX(probe3), COUNT(probe3), MIN(dns_ms), TOTAL(dns_ms), MAX(dns_ms), COUNT(dns_ms), MIN(http_ms), TOTAL(http_ms), MAX(http_ms), COUNT(http_ms), MIN(signal), TOTAL(signal), MAX(signal), COUNT(signal), MIN(bw_up), TOTAL(bw_up), MAX(bw_up), COUNT(bw_up), MIN(bw_down), TOTAL(bw_down), MAX(bw_down), COUNT(bw_down)
  FROM records GROUP BY 1;
)sql",
    // 4: the line's echo window in each record (least and 95th-percentile round trip, jitter), and
    // their sums per span; a span summed before has none of them. The figures per target were
    // never kept: their table goes.
    R"sql(
ALTER TABLE records ADD COLUMN latency_min REAL;
ALTER TABLE records ADD COLUMN latency_p95 REAL;
ALTER TABLE records ADD COLUMN jitter REAL;
ALTER TABLE spans ADD COLUMN latency_min_min REAL;
ALTER TABLE spans ADD COLUMN latency_min_sum REAL NOT NULL DEFAULT 0;
ALTER TABLE spans ADD COLUMN latency_min_max REAL;
ALTER TABLE spans ADD COLUMN latency_min_n INTEGER NOT NULL DEFAULT 0;
ALTER TABLE spans ADD COLUMN latency_p95_min REAL;
ALTER TABLE spans ADD COLUMN latency_p95_sum REAL NOT NULL DEFAULT 0;
ALTER TABLE spans ADD COLUMN latency_p95_max REAL;
ALTER TABLE spans ADD COLUMN latency_p95_n INTEGER NOT NULL DEFAULT 0;
ALTER TABLE spans ADD COLUMN jitter_min REAL;
ALTER TABLE spans ADD COLUMN jitter_sum REAL NOT NULL DEFAULT 0;
ALTER TABLE spans ADD COLUMN jitter_max REAL;
ALTER TABLE spans ADD COLUMN jitter_n INTEGER NOT NULL DEFAULT 0;
DROP TABLE target_windows;
)sql",
};

}  // namespace

Result<int> historySchemaVersion(Database& db) {
  const Result<int64_t> version = db.integer("PRAGMA user_version");
  if (!version.ok()) return version.status();
  return static_cast<int>(*version);
}

Status migrateHistory(Database& db, int target) {
  Result<int> version = historySchemaVersion(db);
  if (!version.ok()) return version.status();
  if (*version == 0) {
    // Only a database without tables can take this: freed pages can then be given back.
    if (Status s = db.exec("PRAGMA auto_vacuum = INCREMENTAL"); !s.ok()) return s;
  }
  for (int step = *version; step < target && step < kHistorySchemaVersion; ++step) {
    Transaction transaction(db);
    if (!transaction.begun().ok()) return transaction.begun();
    if (Status s = db.exec(kSteps[static_cast<size_t>(step)]); !s.ok()) return s;
    // The version is a number of ours, never outside input.
    if (Status s = db.exec(fmt::format("PRAGMA user_version = {}", step + 1).c_str()); !s.ok()) {
      return s;
    }
    if (Status s = transaction.commit(); !s.ok()) return s;
  }
  return {};
}

}  // namespace quillon
