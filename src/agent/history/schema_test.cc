#include "history/schema.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history/backlog.h"
#include "history/store.h"
#include "process/log.h"
#include "support/files.h"

namespace quillon {
namespace {

constexpr double kDay0 = 1765929600;

std::vector<std::string> logMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : testing::readLines(path)) messages.push_back(line.substr(20));
  return messages;
}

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

TEST(HistorySchema, ADatabaseOfThePreviousVersionIsMigratedWithItsRows) {
  testing::TempDir tmp;
  const std::string dir = tmp.path + "/history";
  std::filesystem::create_directories(dir);
  {
    Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadWrite, 100);
    ASSERT_TRUE(db.ok()) << db.message();
    ASSERT_TRUE(migrateHistory(*db, kHistorySchemaVersion - 1).ok());
    EXPECT_EQ(*historySchemaVersion(*db), kHistorySchemaVersion - 1);
    // Not there yet: the sums per span.
    EXPECT_FALSE(db->prepare("SELECT * FROM spans").ok());
    ASSERT_TRUE(db->exec("INSERT INTO records (ts, online, latency, loss, dns_ok, http_ok, bw_up, "
                         "bw_down, uploaded) VALUES (1765929601, 1, 9.5, 0, 1, 1, 0, 0, 1);"
                         "INSERT INTO backlog (ts, record) VALUES (1765929601, "
                         "'{\"sample\":{\"ts\":1765929601}}')")
                    .ok());
  }
  ASSERT_TRUE(appendHistory(dir, online(kDay0 + 2)).ok());
  const auto records = readHistory(dir, 0, 1e12);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].latency, 9.5);
  EXPECT_EQ(backlogPending(dir, kDay0 + 3), 1u);
  Result<Database> db = Database::open(dir + "/history.db", Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*historySchemaVersion(*db), kHistorySchemaVersion);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM target_windows"), 0);
  // The span of the older record was summed by the migration, the new record added to it.
  EXPECT_EQ(count(*db, "SELECT records FROM spans WHERE span = 1765929600 / 300"), 2);
  EXPECT_EQ(count(*db, "SELECT latency_sum * 10 FROM spans"), 220);
  EXPECT_EQ(count(*db, "SELECT latency_min * 10 FROM spans"), 95);
  EXPECT_EQ(count(*db, "PRAGMA auto_vacuum"), 2);  // incremental
  Result<Statement> mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");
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
    ASSERT_TRUE(db->exec("PRAGMA user_version = 99").ok());
  }
  openLog(log);
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(appendHistory(dir, online(kDay0 + i)).message(),
              "history " + path + ": written by a newer version");
  }
  addToBacklog(dir, {{"sample", {{"ts", kDay0 + 5}}}}, kDay0 + 5, kDay0 + 5);
  closeLog();
  EXPECT_EQ(readHistory(dir, 0, 1e12).size(), 1u);
  EXPECT_EQ(
      logMessages(log),
      (std::vector<std::string>{"history " + path +
                                ": written by a newer version of the agent (schema 99, this "
                                "one knows " +
                                std::to_string(kHistorySchemaVersion) + "): read, never written"}));
  Result<Database> db = Database::open(path, Database::Mode::kReadOnly, 100);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(count(*db, "PRAGMA user_version"), 99);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM records"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM backlog"), 0);
}

}  // namespace
}  // namespace quillon
