// A thin owner of SQLite's C interface: a connection, its prepared statements and transactions.
// Every value reaches SQL as a bound parameter; the SQL text itself is always our own constant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillon {

class Statement;

// One connection. Move-only; closed by its destructor.
class Database {
 public:
  enum class Mode { kReadWrite, kReadOnly };

  // Opens (kReadWrite: creating) the database at `path`, with `busyMs` of waiting for a lock.
  // Error: "<path>: <SQLite's message>".
  static Result<Database> open(const std::string& path, Mode mode, int busyMs);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  bool isOpen() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }

  // Runs statements that take no parameters. Error: "<path>: <SQLite's message>".
  Status exec(const char* sql);
  // A statement of `sql` (our own text). Error as exec's.
  Result<Statement> prepare(std::string_view sql);
  // The first column of the first row of `sql`, an integer; error as exec's.
  Result<int64_t> integer(const char* sql);
  // The rows last changed by an INSERT, UPDATE or DELETE.
  int64_t changes() const;

  // SQLite's primary result code of the last failure (SQLITE_CORRUPT...).
  int errorCode() const;
  // "<path>: <SQLite's message>" for the last failure with SQLite result `code`.
  Status error(int code) const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A prepared statement. bind* take 1-based positions; step() yields true while it has a row.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Statement& bind(int at, double value);
  Statement& bind(int at, int64_t value);
  Statement& bind(int at, std::string_view text);
  Statement& bind(int at, const std::optional<double>& value);
  Statement& bindNull(int at);

  // True with a row to read, false when done; error as Database::exec's.
  Result<bool> step();
  // Steps to the end. Error as step's.
  Status run();
  // Ready to bind and step again.
  void reset();

  bool isNull(int column) const;
  double real(int column) const;
  int64_t integer(int column) const;
  std::optional<double> optionalReal(int column) const;
  std::string text(int column) const;

 private:
  friend class Database;
  Statement(const Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  const Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bindError_ = 0;  // the first failed bind, reported by step()
};

// BEGIN IMMEDIATE on construction (check ok()); rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  const Status& begun() const { return begun_; }
  Status commit();

 private:
  Database& db_;
  Status begun_;
  bool open_ = false;
};

}  // namespace quillon
