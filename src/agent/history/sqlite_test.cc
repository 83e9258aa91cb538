#include "history/sqlite.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace quillon {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Database> db = Database::open(path_, Database::Mode::kReadWrite, 100);
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec("CREATE TABLE t (n INTEGER, x REAL, s TEXT)").ok());
  }

  testing::TempDir tmp_;
  std::string path_ = tmp_.path + "/test.db";
  Database db_;
};

// Values reach SQL only as parameters: quotes and SQL in a value are kept as text.
TEST_F(SqliteTest, BindsAndReadsBackEveryKindOfValue) {
  Result<Statement> insert = db_.prepare("INSERT INTO t (n, x, s) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert.ok()) << insert.message();
  const std::string hostile = "'); DROP TABLE t; --";
  ASSERT_TRUE(insert->bind(1, int64_t{1} << 40).bind(2, 2.5).bind(3, hostile).run().ok());
  insert->reset();
  ASSERT_TRUE(
      insert->bind(1, int64_t{1} << 41).bind(2, std::optional<double>()).bindNull(3).run().ok());
  Result<Statement> select = db_.prepare("SELECT n, x, s FROM t ORDER BY n");
  ASSERT_TRUE(select.ok());
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->integer(0), int64_t{1} << 40);
  EXPECT_EQ(select->optionalReal(1), 2.5);
  EXPECT_EQ(select->text(2), hostile);
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(select->optionalReal(1), std::nullopt);
  EXPECT_TRUE(select->isNull(2));
  EXPECT_EQ(select->text(2), "");
  EXPECT_FALSE(*select->step());
}

TEST_F(SqliteTest, ErrorsNameTheFileAndSQLitesCause) {
  EXPECT_EQ(db_.prepare("SELEC 1").status().message(), path_ + ": near \"SELEC\": syntax error");
  EXPECT_EQ(db_.exec("INSERT INTO missing VALUES (1)").message(),
            path_ + ": no such table: missing");
  Result<Statement> bad = db_.prepare("SELECT ?1");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->bind(2, 1.0).step().message(), path_ + ": column index out of range");
  EXPECT_EQ(
      Database::open(tmp_.path + "/no/such/dir/x.db", Database::Mode::kReadWrite, 100).message(),
      tmp_.path + "/no/such/dir/x.db: unable to open database file");
  EXPECT_EQ(db_.integer("SELECT n FROM t").message(), path_ + ": no row");
}

TEST_F(SqliteTest, ATransactionNotCommittedIsRolledBack) {
  {
    Transaction transaction(db_);
    ASSERT_TRUE(transaction.begun().ok());
    ASSERT_TRUE(db_.exec("INSERT INTO t (n) VALUES (1)").ok());
  }
  EXPECT_EQ(*db_.integer("SELECT COUNT(*) FROM t"), 0);
  {
    Transaction transaction(db_);
    ASSERT_TRUE(db_.exec("INSERT INTO t (n) VALUES (2)").ok());
    ASSERT_TRUE(transaction.commit().ok());
  }
  EXPECT_EQ(*db_.integer("SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(db_.changes(), 1);
}

}  // namespace
}  // namespace quillon
