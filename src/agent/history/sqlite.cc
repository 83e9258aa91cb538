#include "history/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace quillon {

Result<Database> Database::open(const std::string& path, Mode mode, int busyMs) {
  Database db;
  db.path_ = path;
  const int flags = (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int code = sqlite3_open_v2(path.c_str(), &db.db_, flags, nullptr);
  if (code != SQLITE_OK) {
    Status failed = db.db_ ? db.error(code) : Status::error(path + ": " + sqlite3_errstr(code));
    return failed;
  }
  sqlite3_extended_result_codes(db.db_, 1);
  sqlite3_busy_timeout(db.db_, busyMs);
  return db;
}

Database::Database(Database&& other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    path_ = std::move(other.path_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Status Database::error(int code) const {
  const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  // The connection's message may belong to a later call: the code's own text then.
  if (db_ && (sqlite3_extended_errcode(db_) & 0xff) != (code & 0xff))
    message = sqlite3_errstr(code);
  return Status::error(path_ + ": " + message);
}

Status Database::exec(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return error(code);
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int code =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (code != SQLITE_OK) return error(code);
  return Statement(this, stmt);
}

Result<int64_t> Database::integer(const char* sql) {
  Result<Statement> stmt = prepare(sql);
  if (!stmt.ok()) return stmt.status();
  const Result<bool> row = stmt->step();
  if (!row.ok()) return row.status();
  if (!*row) return Status::error(path_ + ": no row");
  return stmt->integer(0);
}

int Database::errorCode() const { return db_ ? sqlite3_errcode(db_) & 0xff : SQLITE_MISUSE; }

int64_t Database::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bindError_(other.bindError_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bindError_ = other.bindError_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {

void keepFirst(int& first, int code) {
  if (first == SQLITE_OK) first = code;
}

}  // namespace

Statement& Statement::bind(int at, double value) {
  keepFirst(bindError_, sqlite3_bind_double(stmt_, at, value));
  return *this;
}

Statement& Statement::bind(int at, int64_t value) {
  keepFirst(bindError_, sqlite3_bind_int64(stmt_, at, value));
  return *this;
}

Statement& Statement::bind(int at, std::string_view text) {
  keepFirst(bindError_, sqlite3_bind_text64(stmt_, at, text.data(), text.size(), SQLITE_TRANSIENT,
                                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int at, const std::optional<double>& value) {
  return value ? bind(at, *value) : bindNull(at);
}

Statement& Statement::bindNull(int at) {
  keepFirst(bindError_, sqlite3_bind_null(stmt_, at));
  return *this;
}

Result<bool> Statement::step() {
  if (bindError_ != SQLITE_OK) return db_->error(bindError_);
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return db_->error(code);
}

Status Statement::run() {
  for (;;) {
    const Result<bool> row = step();
    if (!row.ok()) return row.status();
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindError_ = SQLITE_OK;
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<double> Statement::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return real(column);
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Transaction::Transaction(Database& db) : db_(db) {
  begun_ = db_.exec("BEGIN IMMEDIATE");
  open_ = begun_.ok();
}

Transaction::~Transaction() {
  // A rollback that fails leaves SQLite to roll back itself when the connection closes.
  if (open_) (void)db_.exec("ROLLBACK");
}

Status Transaction::commit() {
  if (Status s = db_.exec("COMMIT"); !s.ok()) return s;
  open_ = false;
  return {};
}

}  // namespace quillon
