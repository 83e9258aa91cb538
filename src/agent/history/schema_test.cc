/*
 * Runs the history's store functions against databases of other schema versions. Older ones are
 * made by stopping migrateHistory at an earlier target and inserting rows with plain SQL; the
 * newer one is an ordinary database whose user_version is raised. Each such connection is closed
 * at the end of its block before the store opens the same file. After the store has read or
 * written, the tests open the file read-only and look at the version, the tables and the sums per
 * span.
 */
#include "history/schema.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history/backlog.h"
#include "history/query.h"
#include "history/store.h"
#include "process/log.h"
#include "support/files.h"

namespace quillon {
namespace {

// A multiple of 300, so it starts a span (1765929600 / 300 = 5886432), and the records a few
// seconds after it share that one row of spans.
constexpr double kDay0 = 1765929600;

std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  // The first 20 characters of a log line stand before the message and are cut off, which leaves
  // text that can be compared exactly. A line shorter than that would make substr throw.
  for (const std::string& line : testing::readLines(path)) messages.push_back(line.substr(20));
  return messages;
}

// Reads a single integer. A failed query gives -1, which none of the expected values equals, and
// the test goes on. Sums with a fraction are multiplied by 10 in the SQL, so 9.5 is compared as
// 95.
int64_t count(Database& db, const char* sql) {
  const Result<int64_t> n = db.integer(sql);
  EXPECT_TRUE(n.ok()) << n.message();
  return n.ok() ? *n : -1;
}

HistoryRecord online(double ts) {
  HistoryRecord r;
  r.ts = ts;
  r.online = true;
  r.latency = 12.5;
  r.loss = 0;
  return r;
}

TEST(HistorySchema, ADatabaseWithoutSpansIsMigratedWithItsRows) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  std::filesystem::create_directories(dir);
  {
    Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadWrite, 100);
    ASSERT_TRUE(db.ok()) << db.message();
    // Version 2 has the records and the backlog but no sums per span, so the later steps meet a
    // table that already holds rows.
    ASSERT_TRUE(migrateHistory(*db, 2).ok());
    EXPECT_EQ(*historySchemaVersion(*db), 2);
    // Not there yet: the sums per span.
    EXPECT_FALSE(db->prepare("SELECT * FROM spans").ok());
    // Written as SQL with the columns of version 2, because appendHistory works on the current
    // schema.
    ASSERT_TRUE(db->exec("INSERT INTO records (ts, online, latency, loss, dns_ok, http_ok, bw_up, "
                         "bw_down, uploaded) VALUES (1765929601, 1, 9.5, 0, 1, 1, 0, 0, 1);"
                         "INSERT INTO backlog (ts, record) VALUES (1765929601, "
                         "'{\"sample\":{\"ts\":1765929601}}')")
                    .ok());
  }
  // The first use of the old file through the store, which has to migrate it before this record
  // can be added.
  ASSERT_TRUE(appendHistory(dir, online(kDay0 + 2)).ok());
  const auto records = readHistory(dir, 0, 1e12);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].latency, 9.5);
  // The backlog row inserted under version 2 is still waiting after the migration.
  EXPECT_EQ(backlogPending(dir, kDay0 + 3), 1u);
  Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*historySchemaVersion(*db), kHistorySchemaVersion);
  // Never written, so dropped.
  EXPECT_FALSE(db->prepare("SELECT * FROM target_windows").ok());
  // The span of the older record was summed by the migration, the new record added to it.
  EXPECT_EQ(count(*db, "SELECT records FROM spans WHERE span = 1765929600 / 300"), 2);
  // 9.5 from the old record plus 12.5 from the new one is 22. In spans, latency_min is the least
  // latency; the sums of the records' own latency_min column are in latency_min_min and its
  // neighbours.
  EXPECT_EQ(count(*db, "SELECT latency_sum * 10 FROM spans"), 220);
  EXPECT_EQ(count(*db, "SELECT latency_min * 10 FROM spans"), 95);
  // SQLite takes this setting without a rebuild only while the database has no tables, so it shows
  // that migrateHistory set it before its first step.
  EXPECT_EQ(count(*db, "PRAGMA auto_vacuum"), 2);  // incremental
  // The answer is text, so count can't read it. WAL mode is kept in the file, which is why a new
  // read-only connection sees it.
  Result<Statement> mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");
}

// A database of the version before the echo window's figures: its records and sums show as they
// were, with none of the new figures, from the first read on; new records add theirs.
TEST(HistorySchema, ADatabaseWithoutTheEchoWindowIsMigratedForItsFirstReader) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  std::filesystem::create_directories(dir);
  {
    Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadWrite, 100);
    ASSERT_TRUE(db.ok()) << db.message();
    ASSERT_TRUE(migrateHistory(*db, 2).ok());
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL").ok());
    // One record online and one offline without a latency, both in the same span. The row in
    // target_windows means that step 4 drops a table with content.
    ASSERT_TRUE(
        db->exec("INSERT INTO records (ts, online, latency, loss, dns_ok, http_ok, bw_up, "
                 "bw_down, uploaded) VALUES (1765929601, 1, 9.5, 0, 1, 1, 0, 0, 1), "
                 "(1765929611, 0, NULL, 100, 0, 0, 0, 0, 0);"
                 "INSERT INTO target_windows (ts, target, sent, answered, longest_loss_run) "
                 "VALUES (1765929601, '1.1.1.1', 10, 10, 0)")
            .ok());
    // Step 3 sums the two records into one span, which step 4 then has to extend without figures
    // for the echo window.
    ASSERT_TRUE(migrateHistory(*db, 3).ok());
    EXPECT_EQ(count(*db, "SELECT records FROM spans"), 2);
    EXPECT_FALSE(db->prepare("SELECT jitter FROM records").ok());
  }
  // Read before anything is written, as the history page does right after an upgrade.
  const std::vector<HistoryRecord> old = readHistory(dir, 0, 1e12);
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].latency, 9.5);
  EXPECT_FALSE(old[1].online);
  for (const HistoryRecord& r : old) {
    EXPECT_EQ(r.latencyMin, std::nullopt);
    EXPECT_EQ(r.latencyP95, std::nullopt);
    EXPECT_EQ(r.jitter, std::nullopt);
  }
  HistoryRecord now = online(kDay0 + 21);
  now.latency = 14.5;
  now.latencyMin = 7.25;
  now.latencyP95 = 30.5;
  now.jitter = 2.5;
  ASSERT_TRUE(appendHistory(dir, now).ok());

  // One bucket of the whole span: its sums, the old ones and the new record's.
  HistorySeriesBuilder series(kDay0, kDay0 + kHistorySpanSeconds, kHistorySpanSeconds);
  ASSERT_TRUE(series.addStored(dir).ok());
  const Json shown = series.json();
  // Three records but two latencies, as the offline one has none: the mean is (9.5 + 14.5) / 2 =
  // 12.
  EXPECT_EQ(shown["records"], 3);
  EXPECT_EQ(shown["series"]["latency"],
            Json::parse(R"({"min": [9.5], "mean": [12], "max": [14.5]})"));
  // The old records add nothing to the echo window's figures, not even a zero, so least, mean and
  // greatest all equal the new record's value.
  EXPECT_EQ(shown["series"]["latency_min"],
            Json::parse(R"({"min": [7.25], "mean": [7.25], "max": [7.25]})"));
  EXPECT_EQ(shown["series"]["latency_p95"],
            Json::parse(R"({"min": [30.5], "mean": [30.5], "max": [30.5]})"));
  EXPECT_EQ(shown["series"]["jitter"],
            Json::parse(R"({"min": [2.5], "mean": [2.5], "max": [2.5]})"));

  Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok());
  // Written as a number, so this line has to change when kHistorySchemaVersion is raised.
  EXPECT_EQ(*historySchemaVersion(*db), 4);
  EXPECT_FALSE(db->prepare("SELECT * FROM target_windows").ok());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM records WHERE jitter IS NULL"), 2);
  // One value for each of the three figures, all from the new record. The columns added by step 4
  // start at 0 for the old span, so its sums can simply be added to.
  EXPECT_EQ(count(*db, "SELECT latency_min_n + latency_p95_n + jitter_n FROM spans"), 3);
  EXPECT_EQ(count(*db, "SELECT jitter_sum * 10 FROM spans"), 25);
}

TEST(HistorySchema, ADatabaseOfANewerVersionIsReadAndNeverWritten) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::string path = dir + "/history.db";
  const std::string log = tmp.path + "/agent.log";
  ASSERT_TRUE(appendHistory(dir, online(kDay0 + 1)).ok());
  // Another directory, as a restart would, before a newer agent has its turn.
  ASSERT_TRUE(appendHistory(tmp.path + "/other", online(kDay0)).ok());
  {
    Result<Database> db = Database::open(path, Database::Mode::kReadWrite, 100);
    ASSERT_TRUE(db.ok());
    // Raises the version alone and leaves the tables as they are, so the record already stored can
    // still be read.
    ASSERT_TRUE(db->exec("PRAGMA user_version = 99").ok());
  }
  // Opened after the setup, so the log holds what the refused writes below leave in it.
  openLog(log);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(appendHistory(dir, online(kDay0 + i)).message(),
              "history " + path + ": written by a newer version");
  }
  // Gives no result to check here; the empty backlog table at the end shows that nothing was
  // written.
  addToBacklog(dir, {{"sample", {{"ts", kDay0 + 5}}}}, kDay0 + 5, kDay0 + 5);
  closeLog();
  EXPECT_EQ(readHistory(dir, 0, 1e12).size(), 1u);
  // Four attempts to write, three records and one backlog entry, leave a single line in the log,
  // while each append still returns its own error.
  EXPECT_EQ(
      logMessages(log),
      (std::vector<std::string>{"history " + path +
                                ": written by a newer version of the agent (schema 99, this "
                                "one knows " +
                                std::to_string(kHistorySchemaVersion) + "): read, never written"}));
  Result<Database> db = Database::open(path, Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok());
  // The version stays 99: the steps run only from a lower version upwards, so a newer database is
  // never marked as an older one.
  EXPECT_EQ(count(*db, "PRAGMA user_version"), 99);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM records"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM backlog"), 0);
}

}  // namespace
}  // namespace quillon
