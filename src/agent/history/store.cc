#include "history/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "history/schema.h"
#include "history/speed_results.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/posix.h"
#include "platform/text.h"
#include "process/log.h"
#include "process/paths.h"
#include "process/settings.h"

namespace quillon {
namespace {

constexpr double kSecondsPerDay = 86400;
constexpr std::string_view kDayFileSuffix = ".jsonl";
constexpr size_t kDayFileNameSize = 10 + kDayFileSuffix.size();  // YYYY-MM-DD.jsonl
// Far above any real value; keeps the hand-written reader's integers exact.
constexpr int kMaxIntegerDigits = 17;
constexpr int kMaxFractionDigits = 9;
constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

Status historyError(const std::string& path, int error) {
  return systemError("history " + path, error);
}

// Fixed-point text without trailing zeros: 12.50 -> "12.5", 3.00 -> "3".
void appendNumber(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::string text = fmt::format("{:.{}f}", value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  out += text;
}

void appendOptional(std::string& out, const std::optional<double>& value, int decimals) {
  if (value) {
    appendNumber(out, *value, decimals);
  } else {
    out += "null";
  }
}

// Reads the fixed shape written by encodeHistoryLine, much faster than a general JSON parser: a
// 30-day query reads a quarter of a million lines.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool atEnd() const { return p_ == end_; }

  bool number(double& out) {
    const bool negative = take('-');
    uint64_t whole = 0;
    int digits = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (++digits > kMaxIntegerDigits) return false;
      whole = whole * 10 + static_cast<uint64_t>(*p_++ - '0');
    }
    if (digits == 0) return false;
    double value = static_cast<double>(whole);
    if (take('.')) {
      uint64_t fraction = 0;
      int places = 0;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        if (++places > kMaxFractionDigits) return false;
        fraction = fraction * 10 + static_cast<uint64_t>(*p_++ - '0');
      }
      if (places == 0) return false;
      value += static_cast<double>(fraction) / kPow10[places];
    }
    out = negative ? -value : value;
    return true;
  }

  bool optional(std::optional<double>& out) {
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      out.reset();
      return true;
    }
    double value = 0;
    if (!number(value)) return false;
    out = value;
    return true;
  }

  bool boolean(bool& out) {
    if (p_ == end_ || (*p_ != '0' && *p_ != '1')) return false;
    out = *p_++ == '1';
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// The start of the day named by a day file's name; nullopt for any other name.
std::optional<double> dayStart(std::string_view fileName) {
  if (fileName.size() != kDayFileNameSize || !fileName.ends_with(kDayFileSuffix)) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? fileName[i] != '-' : (fileName[i] < '0' || fileName[i] > '9')) return std::nullopt;
  }
  std::tm utc{};
  const auto field = [&](size_t at, size_t n) {
    int value = 0;
    for (size_t i = at; i < at + n; ++i) value = value * 10 + (fileName[i] - '0');
    return value;
  };
  utc.tm_year = field(0, 4) - 1900;
  utc.tm_mon = field(5, 2) - 1;
  utc.tm_mday = field(8, 2);
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31) return std::nullopt;
  return static_cast<double>(::timegm(&utc));
}

struct DayFile {
  std::string name;
  double start = 0;
  uint64_t size = 0;
  mode_t mode = 0;
};

// The day files under `dir`, oldest first.
std::vector<DayFile> dayFiles(const std::string& dir) {
  std::vector<DayFile> files;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return files;
  while (const dirent* entry = ::readdir(listing)) {
    const auto start = dayStart(entry->d_name);
    if (!start) continue;
    struct stat st;
    // lstat: a link planted here is neither followed nor counted.
    if (::lstat(joinPath(dir, entry->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({entry->d_name, *start, static_cast<uint64_t>(st.st_size), st.st_mode & 07777});
  }
  ::closedir(listing);
  std::sort(files.begin(), files.end(),
            [](const DayFile& a, const DayFile& b) { return a.name < b.name; });
  return files;
}

constexpr char kDatabaseFile[] = "history.db";
constexpr char kBacklogFile[] = "backlog.jsonl";
constexpr char kSpeedFile[] = "speed.jsonl";
// How long a connection waits for another's lock (a checkpoint, the other writer of a second
// agent) before its statement fails.
constexpr int kBusyMs = 2000;
// Rows removed per transaction: retention never holds the lock for long.
constexpr int64_t kDeleteBatch = 2000;

// The figures summed per span (table spans), in the order of the parameters 2... of prepareSpan.
constexpr const char* kSpanFigures[] = {"latency",     "loss",        "probe1", "probe2", "probe3",
                                        "dns_ms",      "http_ms",     "signal", "bw_up",  "bw_down",
                                        "latency_min", "latency_p95", "jitter"};

constexpr char kRecordColumns[] =
    "ts, online, latency, loss, probe1, probe2, probe3, dns_ok, dns_ms, http_ok, http_ms, signal, "
    "bw_up, bw_down, uploaded, latency_min, latency_p95, jitter";

// A database failure as the history reports it.
Status historyFailure(const Status& failed) { return Status::error("history " + failed.message()); }

// The one writer of the process.
// Taken after the backlog's mutex where both are held.
struct Writer {
  Mutex mutex;
  std::string dir QUILLON_GUARDED_BY(mutex);        // the folder `db` belongs to
  Database db QUILLON_GUARDED_BY(mutex);            // open once dir's database could be opened
  bool readOnly QUILLON_GUARDED_BY(mutex) = false;  // written by a newer version: never written
  std::optional<Statement> insert QUILLON_GUARDED_BY(mutex);  // of a record, prepared once
  std::optional<Statement> span QUILLON_GUARDED_BY(mutex);    // adds a record to its span
  // The retention clock of dir, started from its records on first use.
  bool clockStarted QUILLON_GUARDED_BY(mutex) = false;
  RetentionClock clock QUILLON_GUARDED_BY(mutex);
  std::string day QUILLON_GUARDED_BY(mutex);  // the UTC day of the last record stored
  // The failures logged since the last write that succeeded, by message.
  std::set<std::string> failures QUILLON_GUARDED_BY(mutex);
  std::function<Status()> importCheck QUILLON_GUARDED_BY(mutex);
};

Writer& writer() {
  // Never destroyed: the telemetry worker may still append while the process exits.
  static NoDestructor<Writer> instance;
  return *instance;
}

// The newest of `times` (oldest first) that the clock can trust: the end of the newest run without
// a forward gap over kClockLeadSeconds that spans kClockSettleSeconds, or, when `complete` and no
// run does, of the oldest run; nullopt when older times are needed to tell.
std::optional<double> settledNewest(const std::vector<double>& times, bool complete) {
  size_t end = times.size();
  while (end > 0) {
    size_t first = end - 1;
    while (first > 0 && times[first] - times[first - 1] <= kClockLeadSeconds &&
           times[end - 1] - times[first] < kClockSettleSeconds) {
      --first;
    }
    if (times[end - 1] - times[first] >= kClockSettleSeconds) return times[end - 1];
    if (first == 0) return complete ? std::optional(times[end - 1]) : std::nullopt;
    end = first;  // the run after this gap has not stayed: a wrong clock may have written it
  }
  return std::nullopt;
}

// Binds `r` to the parameters 1..18 of a statement in the order of kRecordColumns.
Statement& bindRecord(Statement& stmt, const HistoryRecord& r) {
  stmt.bind(1, r.ts).bind(2, int64_t{r.online}).bind(3, r.latency).bind(4, r.loss);
  for (size_t i = 0; i < r.probes.size(); ++i) stmt.bind(5 + static_cast<int>(i), r.probes[i]);
  return stmt.bind(8, int64_t{r.dnsOk})
      .bind(9, r.dnsMs)
      .bind(10, int64_t{r.httpOk})
      .bind(11, r.httpMs)
      .bind(12, r.signal)
      .bind(13, r.bwUp)
      .bind(14, r.bwDown)
      .bind(15, int64_t{r.uploaded})
      .bind(16, r.latencyMin)
      .bind(17, r.latencyP95)
      .bind(18, r.jitter);
}

// The record of a row of kRecordColumns.
HistoryRecord recordOf(const Statement& row) {
  HistoryRecord r;
  r.ts = row.real(0);
  r.online = row.integer(1) != 0;
  r.latency = row.optionalReal(2);
  r.loss = row.real(3);
  for (size_t i = 0; i < r.probes.size(); ++i)
    r.probes[i] = row.optionalReal(4 + static_cast<int>(i));
  r.dnsOk = row.integer(7) != 0;
  r.dnsMs = row.optionalReal(8);
  r.httpOk = row.integer(9) != 0;
  r.httpMs = row.optionalReal(10);
  r.signal = row.optionalReal(11);
  r.bwUp = row.real(12);
  r.bwDown = row.real(13);
  r.uploaded = row.integer(14) != 0;
  r.latencyMin = row.optionalReal(15);
  r.latencyP95 = row.optionalReal(16);
  r.jitter = row.optionalReal(17);
  return r;
}

// A record of a time already stored is left out: the first one stays, and its span counts it
// once.
Result<Statement> prepareInsert(Database& db) {
  return db.prepare(
      fmt::format("INSERT OR IGNORE INTO records ({}) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                  "?18)",
                  kRecordColumns));
}

// Adds a record's figures to the row of its span (?1), made when missing.
Result<Statement> prepareSpan(Database& db) {
  std::string values = "?1, 1";
  std::string updates = "records = records + 1";
  int at = 2;
  // The column names are our own constants.
  for (const char* f : kSpanFigures) {
    values += fmt::format(", ?{0}, coalesce(?{0}, 0), ?{0}, ?{0} IS NOT NULL", at++);
    updates += fmt::format(
        ", {0}_min = coalesce(min({0}_min, excluded.{0}_min), {0}_min, excluded.{0}_min)"
        ", {0}_sum = {0}_sum + excluded.{0}_sum"
        ", {0}_max = coalesce(max({0}_max, excluded.{0}_max), {0}_max, excluded.{0}_max)"
        ", {0}_n = {0}_n + excluded.{0}_n",
        f);
  }
  return db.prepare(fmt::format("INSERT INTO spans VALUES ({}) ON CONFLICT (span) DO UPDATE SET {}",
                                values, updates));
}

// Stores `r` and counts it in its span; inside a transaction of the caller's.
Status storeRecord(Database& db, Statement& insert, Statement& span, const HistoryRecord& r) {
  Status s = bindRecord(insert, r).run();
  insert.reset();
  if (!s.ok() || db.changes() == 0) return s;
  span.bind(1, static_cast<int64_t>(std::floor(r.ts / kHistorySpanSeconds)))
      .bind(2, r.latency)
      .bind(3, r.loss);
  for (size_t i = 0; i < r.probes.size(); ++i) span.bind(4 + static_cast<int>(i), r.probes[i]);
  s = span.bind(7, r.dnsMs)
          .bind(8, r.httpMs)
          .bind(9, r.signal)
          .bind(10, r.bwUp)
          .bind(11, r.bwDown)
          .bind(12, r.latencyMin)
          .bind(13, r.latencyP95)
          .bind(14, r.jitter)
          .run();
  span.reset();
  return s;
}

// The UTC day number of `ts`.
int64_t dayOf(double ts) { return static_cast<int64_t>(std::floor(ts / kSecondsPerDay)); }

// The newest trusted record in `db` for a clock that starts at `wall`, as the clock would have
// judged it had it watched all along: records after `wall` and a recent jump ahead do not count.
Result<std::optional<double>> newestTrustedRecord(Database& db, double wall) {
  Result<Statement> oldest = db.prepare("SELECT MIN(ts) FROM records WHERE ts <= ?1");
  if (!oldest.ok()) return oldest.status();
  oldest->bind(1, wall);
  if (Result<bool> row = oldest->step(); !row.ok()) return row.status();
  if (oldest->isNull(0)) return std::optional<double>();
  const int64_t firstDay = dayOf(oldest->real(0));
  Result<Statement> ofDay =
      db.prepare("SELECT ts FROM records WHERE ts >= ?1 AND ts < ?2 AND ts <= ?3 ORDER BY ts");
  if (!ofDay.ok()) return ofDay.status();
  std::vector<double> times;
  for (int64_t day = dayOf(wall); day >= firstDay; --day) {
    std::vector<double> older;
    ofDay->bind(1, static_cast<double>(day) * kSecondsPerDay)
        .bind(2, static_cast<double>(day + 1) * kSecondsPerDay)
        .bind(3, wall);
    for (;;) {
      const Result<bool> row = ofDay->step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      older.push_back(ofDay->real(0));
    }
    ofDay->reset();
    if (older.empty()) continue;
    times.insert(times.begin(), older.begin(), older.end());
    if (const auto newest = settledNewest(times, day == firstDay)) return newest;
  }
  return std::optional<double>();
}

// Logs `failed` unless a failure of the same text was logged since the last success.
void noteFailure(Writer& w, const Status& failed) QUILLON_REQUIRES(w.mutex) {
  if (w.failures.insert(failed.message()).second) logLine(failed.message());
}

void noteSuccess(Writer& w) QUILLON_REQUIRES(w.mutex) {
  if (w.failures.empty()) return;
  w.failures.clear();
  logf("history {}: writing again", historyDatabasePath(w.dir));
}

// Whether `path` is a regular file (a link is not).
bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pending records of a backlog file of the old layout ({"record"} lines, each cancelled by a
// later {"sent": ts}), by sample time.
std::map<double, Json> oldBacklog(std::string_view text) {
  std::map<double, Json> pending;
  for (std::string_view line : splitAt(text, '\n')) {
    const Result<Json> parsed = parseJSON(line);
    if (!parsed.ok() || !parsed->is_object()) continue;
    if (const auto record = parsed->find("record"); record != parsed->end()) {
      if (const auto ts = numberAt(objectAt(*record, "sample"), "ts")) pending[*ts] = *record;
    } else if (const auto sent = numberAt(*parsed, "sent")) {
      pending.erase(*sent);
    }
  }
  return pending;
}

struct Imported {
  size_t records = 0;
  size_t backlogged = 0;
  size_t speedResults = 0;
  std::vector<std::string> files;  // to remove once committed
};

// Reads the files of the old layout under `dir` into `db`, in one transaction.
Result<Imported> importOldFiles(Writer& w) QUILLON_REQUIRES(w.mutex) {
  Imported done;
  for (const DayFile& file : dayFiles(w.dir)) done.files.push_back(joinPath(w.dir, file.name));
  const std::string backlogPath = joinPath(w.dir, kBacklogFile);
  const std::string speedPath = joinPath(w.dir, kSpeedFile);
  for (const std::string& path : {backlogPath, speedPath}) {
    if (regularFile(path)) done.files.push_back(path);
  }
  if (done.files.empty()) return done;

  Database& db = w.db;
  Transaction transaction(db);
  if (!transaction.begun().ok()) return transaction.begun();
  Result<Statement> insert = prepareInsert(db);
  if (!insert.ok()) return insert.status();
  Result<Statement> span = prepareSpan(db);
  if (!span.ok()) return span.status();
  Result<Statement> queue =
      db.prepare("INSERT OR REPLACE INTO backlog (ts, record) VALUES (?1, ?2)");
  if (!queue.ok()) return queue.status();
  Result<Statement> speed =
      db.prepare("INSERT OR IGNORE INTO speed_results (ts, result) VALUES (?1, ?2)");
  if (!speed.ok()) return speed.status();
  for (const std::string& path : done.files) {
    const Result<std::string> text = readFile(path, Links::kRefused);
    if (!text.ok()) return text.status();
    if (path == backlogPath) {
      for (const auto& [ts, record] : oldBacklog(*text)) {
        if (Status s = queue->bind(1, ts).bind(2, encodeJSON(record)).run(); !s.ok()) return s;
        queue->reset();
        ++done.backlogged;
      }
    } else if (path == speedPath) {
      for (std::string_view line : splitAt(*text, '\n')) {
        const Result<Json> result = parseJSON(line);
        if (!result.ok() || !result->is_object()) continue;
        const std::optional<double> ts = numberAt(*result, "ts");
        if (!ts) continue;
        if (Status s = speed->bind(1, *ts).bind(2, encodeJSON(*result)).run(); !s.ok()) return s;
        speed->reset();
        done.speedResults += static_cast<size_t>(db.changes());
      }
    } else {
      // A line torn by a kill fails to decode and is left out; so is anything foreign.
      for (std::string_view line : splitAt(*text, '\n')) {
        const auto record = decodeHistoryLine(line);
        if (!record) continue;
        if (Status s = storeRecord(db, *insert, *span, *record); !s.ok()) return s;
        ++done.records;
      }
    }
  }
  if (Status s = db.exec(fmt::format("DELETE FROM speed_results WHERE ts NOT IN (SELECT ts FROM "
                                     "speed_results ORDER BY ts DESC LIMIT {})",
                                     kSpeedResultsKept)
                             .c_str());
      !s.ok()) {
    return s;
  }
  if (w.importCheck) {
    if (Status s = w.importCheck(); !s.ok()) return s;
  }
  if (Status s = transaction.commit(); !s.ok()) return s;
  return done;
}

// "20261218T005500Z"
std::string fileTime(double ts) {
  const std::time_t seconds = static_cast<std::time_t>(ts);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Moves the database at `path` (with its log) aside, so that a new one can begin.
Status moveAside(const std::string& path, const std::string& cause) {
  const std::string broken = path + ".broken-" + fileTime(unixNow());
  if (::rename(path.c_str(), broken.c_str()) != 0) return historyError(path, errno);
  // The log and the index of the old file belong to it alone; a new database must not read them.
  (void)::rename((path + "-wal").c_str(), (broken + "-wal").c_str());
  (void)::unlink((path + "-shm").c_str());
  logf("history {}: {}; moved aside to {}, a new one begun", path, cause, broken);
  return {};
}

// The connection to the database at `path`, made 0600 before SQLite first writes it.
Result<Database> openFile(const std::string& path) {
  if (!regularFile(path)) {
    const Result<int> made = openPrivateFile(path, O_RDWR | O_CREAT, kHistoryFileMode);
    if (!made.ok()) return Status::error("history " + made.message());
    ::close(*made);
  }
  Result<Database> db = Database::open(path, Database::Mode::kReadWrite, kBusyMs);
  if (!db.ok()) return historyFailure(db.status());
  return db;
}

// What is wrong with `db`: nullopt when it passes its check. Error when it could not be checked
// for a reason that is not the file's (a lock, a full disk).
Result<std::optional<std::string>> damage(Database& db) {
  Result<Statement> check = db.prepare("PRAGMA quick_check(1)");
  bool broken = !check.ok();
  std::string cause = broken ? check.message() : std::string();
  if (check.ok()) {
    const Result<bool> row = check->step();
    broken = !row.ok() || !*row || check->text(0) != "ok";
    cause = !row.ok() ? row.message() : (*row ? check->text(0) : std::string("no answer"));
  }
  if (!broken) return std::optional<std::string>();
  const int code = db.errorCode();
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_FULL || code == SQLITE_NOMEM ||
      code == SQLITE_IOERR) {
    return historyFailure(Status::error(cause));
  }
  // The message names the path already when it came from SQLite.
  if (cause.starts_with(db.path() + ": ")) cause.erase(0, db.path().size() + 2);
  return std::optional<std::string>(cause);
}

// Opens, checks, migrates and imports into w.dir's database.
Status openWriter(Writer& w) QUILLON_REQUIRES(w.mutex) {
  if (Status s = ensureHistoryDir(w.dir); !s.ok()) return s;
  const std::string path = historyDatabasePath(w.dir);
  Result<Database> db = openFile(path);
  if (db.ok()) {
    const Result<std::optional<std::string>> wrong = damage(*db);
    if (!wrong.ok()) return wrong.status();
    if (*wrong) {
      db = Database();
      if (Status s = moveAside(path, **wrong); !s.ok()) return s;
      db = openFile(path);
    }
  } else if (regularFile(path)) {
    if (Status s = moveAside(path, db.message()); !s.ok()) return s;
    db = openFile(path);
  }
  if (!db.ok()) return db.status();
  w.db = std::move(*db);

  const Result<int> version = historySchemaVersion(w.db);
  if (!version.ok()) return historyFailure(version.status());
  if (*version > kHistorySchemaVersion) {
    Result<Database> reader = Database::open(path, Database::Mode::kReadOnly, kBusyMs);
    w.db = Database();
    if (!reader.ok()) return historyFailure(reader.status());
    w.db = std::move(*reader);
    w.readOnly = true;
    logf(
        "history {}: written by a newer version of the agent (schema {}, this one knows {}): "
        "read, never written",
        path, *version, kHistorySchemaVersion);
    return {};
  }
  // Migrated first: a new database takes its page settings before WAL mode writes its header.
  if (Status s = migrateHistory(w.db); !s.ok()) return historyFailure(s);
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (Status s = w.db.exec(pragma); !s.ok()) return historyFailure(s);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Best effort: a file we cannot chmod is still read and written as before.
    const std::string file = path + suffix;
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) != kHistoryFileMode) {
      (void)::chmod(file.c_str(), kHistoryFileMode);
    }
  }
  const Result<Imported> imported = importOldFiles(w);
  if (!imported.ok()) {
    logf("history {}: the files of the old layout stay, to be read again at the next start: {}",
         w.dir, imported.message());
  } else if (!imported->files.empty()) {
    for (const std::string& file : imported->files) (void)::unlink(file.c_str());
    logf(
        "history {}: read {} records, {} backlogged records and {} speed results from the files "
        "of the old layout",
        w.dir, imported->records, imported->backlogged, imported->speedResults);
  }
  Result<Statement> insert = prepareInsert(w.db);
  if (!insert.ok()) return historyFailure(insert.status());
  w.insert.emplace(std::move(*insert));
  Result<Statement> span = prepareSpan(w.db);
  if (!span.ok()) return historyFailure(span.status());
  w.span.emplace(std::move(*span));
  return {};
}

// Makes `dir` the writer's folder, its database open.
Status use(Writer& w, const std::string& dir) QUILLON_REQUIRES(w.mutex) {
  if (w.dir != dir) {
    w.insert.reset();
    w.span.reset();
    w.db = Database();
    w.dir = dir;
    w.readOnly = false;
    w.clockStarted = false;
    w.day.clear();
    w.failures.clear();
  }
  if (w.db.isOpen()) return {};
  Status s = openWriter(w);
  if (!s.ok()) {
    w.insert.reset();
    w.span.reset();
    w.db = Database();
    w.readOnly = false;
    noteFailure(w, s);
  }
  return s;
}

// Steps the retention clock of the writer's folder.
RetentionClock stepClock(Writer& w, double wall) QUILLON_REQUIRES(w.mutex) {
  if (!w.clockStarted && w.db.isOpen()) {
    w.clock = RetentionClock{};
    const Result<std::optional<double>> newest = newestTrustedRecord(w.db, wall);
    w.clock.newest = newest.ok() ? newest->value_or(0) : 0;
    w.clockStarted = true;
  }
  w.clock = advanceRetentionClock(w.clock, wall, settings().monotonicSeconds());
  return w.clock;
}

// The bytes of the pages in use.
Result<uint64_t> liveBytes(Database& db) {
  const Result<int64_t> pages = db.integer("PRAGMA page_count");
  if (!pages.ok()) return pages.status();
  const Result<int64_t> free = db.integer("PRAGMA freelist_count");
  if (!free.ok()) return free.status();
  const Result<int64_t> size = db.integer("PRAGMA page_size");
  if (!size.ok()) return size.status();
  return static_cast<uint64_t>(*pages - *free) * static_cast<uint64_t>(*size);
}

// The UTC days that hold records, oldest first.
Result<std::vector<int64_t>> recordDays(Database& db) {
  Result<Statement> next = db.prepare("SELECT MIN(ts) FROM records WHERE ts >= ?1");
  if (!next.ok()) return next.status();
  std::vector<int64_t> days;
  double from = -HUGE_VAL;
  for (;;) {
    next->bind(1, from);
    const Result<bool> row = next->step();
    if (!row.ok()) return row.status();
    if (next->isNull(0)) break;
    days.push_back(dayOf(next->real(0)));
    from = static_cast<double>(days.back() + 1) * kSecondsPerDay;
    next->reset();
  }
  return days;
}

// Removes the rows of `table` with from <= ts < to, a batch of times per transaction.
Status deleteRange(Database& db, const char* table, double from, double to) {
  // The table's name is one of ours, never outside input.
  Result<Statement> remove = db.prepare(fmt::format(
      "DELETE FROM {0} WHERE ts IN (SELECT DISTINCT ts FROM {0} WHERE ts >= ?1 AND ts < ?2 "
      "LIMIT ?3)",
      table));
  if (!remove.ok()) return remove.status();
  for (;;) {
    if (Status s = remove->bind(1, from).bind(2, to).bind(3, kDeleteBatch).run(); !s.ok()) return s;
    remove->reset();
    if (db.changes() == 0) return {};
  }
}

Status deleteDay(Database& db, int64_t day) {
  const double from = static_cast<double>(day) * kSecondsPerDay;
  if (Status s = deleteRange(db, "records", from, from + kSecondsPerDay); !s.ok()) return s;
  // A day's spans: few enough rows for one statement.
  Result<Statement> spans = db.prepare("DELETE FROM spans WHERE span >= ?1 AND span < ?2");
  if (!spans.ok()) return spans.status();
  constexpr int64_t kSpansPerDay = static_cast<int64_t>(kSecondsPerDay) / kHistorySpanSeconds;
  return spans->bind(1, day * kSpansPerDay).bind(2, (day + 1) * kSpansPerDay).run();
}

Result<int> prune(Database& db, double now, uint64_t maxBytes, std::optional<double> writing) {
  const Result<std::vector<int64_t>> listed = recordDays(db);
  if (!listed.ok()) return listed.status();
  const std::vector<int64_t>& days = *listed;
  std::optional<int64_t> newest;
  for (int64_t day : days) {
    if (static_cast<double>(day) * kSecondsPerDay <= now) newest = day;
  }
  const std::optional<int64_t> writingDay = writing ? std::optional(dayOf(*writing)) : std::nullopt;
  std::vector<bool> gone(days.size());
  int removed = 0;
  const auto remove = [&](size_t i) -> Status {
    if (days[i] == newest || days[i] == writingDay) return {};
    if (Status s = deleteDay(db, days[i]); !s.ok()) return s;
    gone[i] = true;
    ++removed;
    return {};
  };
  const double oldestKept = now - kHistoryDays * kSecondsPerDay;
  for (size_t i = 0; i < days.size(); ++i) {
    if (static_cast<double>(days[i] + 1) * kSecondsPerDay >= oldestKept) continue;
    if (Status s = remove(i); !s.ok()) return s;
  }
  Result<Statement> events = db.prepare("DELETE FROM events WHERE end < ?1");
  if (!events.ok()) return events.status();
  if (Status s = events->bind(1, oldestKept).run(); !s.ok()) return s;
  Result<uint64_t> bytes = liveBytes(db);
  // Over the bound, days after the clock go first: their times are wrong, and being the latest
  // must not keep them while real days are removed.
  for (size_t i = days.size(); i-- > 0 && bytes.ok() && *bytes > maxBytes;) {
    if (gone[i] || static_cast<double>(days[i]) * kSecondsPerDay <= now) continue;
    if (Status s = remove(i); !s.ok()) return s;
    bytes = liveBytes(db);
  }
  for (size_t i = 0; i < days.size() && bytes.ok() && *bytes > maxBytes; ++i) {
    if (gone[i]) continue;
    if (Status s = remove(i); !s.ok()) return s;
    bytes = liveBytes(db);
  }
  if (!bytes.ok()) return bytes.status();
  if (removed > 0) {
    if (Status s = db.exec("PRAGMA incremental_vacuum"); !s.ok()) return s;
  }
  return removed;
}

// Whether `dir` holds files of the old layout.
bool hasOldFiles(const std::string& dir) {
  return !dayFiles(dir).empty() || regularFile(joinPath(dir, kBacklogFile)) ||
         regularFile(joinPath(dir, kSpeedFile));
}

}  // namespace

RetentionClock advanceRetentionClock(const RetentionClock& seen, double wall, double monotonic) {
  RetentionClock next = seen;
  const auto trust = [&] {
    next.aheadWall.reset();
    next.time = wall;
    next.newest = std::max(seen.newest, wall);
    return next;
  };
  if (seen.newest == 0 || wall <= seen.newest + kClockLeadSeconds) return trust();
  const bool stayed =
      seen.aheadWall &&
      std::abs((wall - *seen.aheadWall) - (monotonic - seen.aheadSince)) <= kClockDriftSeconds;
  if (!stayed) {
    next.aheadWall = wall;
    next.aheadSince = monotonic;
  }
  if (monotonic - next.aheadSince >= kClockSettleSeconds) return trust();
  next.time = seen.newest;
  return next;
}

// A day file's line has a column for each of three probes.
static_assert(kLatencyProbes.size() == 3, "the day files' probe columns");

std::string encodeHistoryLine(const HistoryRecord& r) {
  std::string line;
  line.reserve(96);
  line += '[';
  appendNumber(line, r.ts, 3);
  line += r.online ? ",1," : ",0,";
  appendOptional(line, r.latency, 2);
  line += ',';
  appendNumber(line, r.loss, 2);
  for (const auto& probe : r.probes) {
    line += ',';
    appendOptional(line, probe, 2);
  }
  line += r.dnsOk ? ",1," : ",0,";
  appendOptional(line, r.dnsMs, 2);
  line += r.httpOk ? ",1," : ",0,";
  appendOptional(line, r.httpMs, 2);
  line += ',';
  appendOptional(line, r.signal, 0);
  line += ',';
  appendNumber(line, r.bwUp, 0);
  line += ',';
  appendNumber(line, r.bwDown, 0);
  line += r.uploaded ? ",1]\n" : ",0]\n";
  return line;
}

std::optional<HistoryRecord> decodeHistoryLine(std::string_view line) {
  LineReader in(line);
  HistoryRecord r;
  const bool ok = in.take('[') && in.number(r.ts) && in.take(',') && in.boolean(r.online) &&
                  in.take(',') && in.optional(r.latency) && in.take(',') && in.number(r.loss) &&
                  in.take(',') && in.optional(r.probes[0]) && in.take(',') &&
                  in.optional(r.probes[1]) && in.take(',') && in.optional(r.probes[2]) &&
                  in.take(',') && in.boolean(r.dnsOk) && in.take(',') && in.optional(r.dnsMs) &&
                  in.take(',') && in.boolean(r.httpOk) && in.take(',') &&
                  in.optional(r.httpMs) && in.take(',') && in.optional(r.signal) &&
                  in.take(',') && in.number(r.bwUp) && in.take(',') && in.number(r.bwDown) &&
                  in.take(',') && in.boolean(r.uploaded) && in.take(']') && in.atEnd();
  if (!ok) return std::nullopt;
  return r;
}

std::string historyDir() { return joinPath(dataDir(), "history"); }

Status ensureHistoryDir(const std::string& dir) {
  if (Status s = makeDirs(dir, kHistoryDirMode); !s.ok()) return s;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return historyError(dir, errno);
  if ((st.st_mode & 07777) != kHistoryDirMode && ::chmod(dir.c_str(), kHistoryDirMode) != 0) {
    return historyError(dir, errno);
  }
  return {};
}

std::string historyDatabasePath(const std::string& dir) { return joinPath(dir, kDatabaseFile); }

RetentionClock historyClock(const std::string& dir, double wall) {
  Writer& w = writer();
  MutexLock lock(w.mutex);
  // Without its database the clock starts from nothing: it then trusts the wall clock.
  (void)use(w, dir);
  return stepClock(w, wall);
}

Status appendHistory(const std::string& dir, const HistoryRecord& record) {
  Writer& w = writer();
  MutexLock lock(w.mutex);
  if (Status s = use(w, dir); !s.ok()) return s;
  const RetentionClock clock = stepClock(w, record.ts);
  const std::string path = historyDatabasePath(dir);
  if (w.readOnly) return Status::error("history " + path + ": written by a newer version");
  std::string day = utcDay(record.ts);
  if (day != w.day) {
    const Result<int> pruned = prune(w.db, clock.time, kHistoryMaxBytes, record.ts);
    if (!pruned.ok()) noteFailure(w, historyFailure(pruned.status()));
    w.day = std::move(day);
  }
  Status stored;
  {
    Transaction transaction(w.db);
    stored = transaction.begun();
    if (stored.ok()) stored = storeRecord(w.db, *w.insert, *w.span, record);
    if (stored.ok()) stored = transaction.commit();
  }
  if (Status s = stored; !s.ok()) {
    const Status failed = historyFailure(s);
    noteFailure(w, failed);
    return failed;
  }
  noteSuccess(w);
  return {};
}

Status appendHistory(const HistoryRecord& record) { return appendHistory(historyDir(), record); }

Result<Database> openHistoryReader(const std::string& dir) {
  const std::string path = historyDatabasePath(dir);
  // While old files wait, the writer may be importing them (their removal follows its commit):
  // a reader waits for that under the writer's lock rather than read a database half made.
  if (hasOldFiles(dir)) {
    Writer& w = writer();
    MutexLock lock(w.mutex);
    // Failures are logged by the writer; the reader then finds no database.
    (void)use(w, dir);
  }
  if (!regularFile(path)) return Status::error("history " + path + ": none yet");
  Result<Database> db = Database::open(path, Database::Mode::kReadOnly, kBusyMs);
  if (!db.ok()) return historyFailure(db.status());
  const Result<int> version = historySchemaVersion(*db);
  if (!version.ok()) return historyFailure(version.status());
  if (*version < kHistorySchemaVersion) {
    // Read before this version wrote anything (the first request after an upgrade): the writer
    // migrates it first, as this version's queries need its columns.
    Writer& w = writer();
    MutexLock lock(w.mutex);
    if (Status s = use(w, dir); !s.ok()) return s;
    db = Database::open(path, Database::Mode::kReadOnly, kBusyMs);
    if (!db.ok()) return historyFailure(db.status());
  }
  return db;
}

void scanHistory(const std::string& dir, double from, double to,
                 const std::function<void(const HistoryRecord&)>& visit) {
  Result<Database> db = openHistoryReader(dir);
  if (db.ok()) (void)scanHistory(*db, {{from, to}}, visit);
}

Status scanHistory(Database& db, const std::vector<std::pair<double, double>>& ranges,
                   const std::function<void(const HistoryRecord&)>& visit) {
  Result<Statement> select = db.prepare(
      fmt::format("SELECT {} FROM records WHERE ts >= ?1 AND ts < ?2 ORDER BY ts", kRecordColumns));
  if (!select.ok()) return historyFailure(select.status());
  for (const auto& [from, to] : ranges) {
    select->bind(1, from).bind(2, to);
    for (;;) {
      const Result<bool> row = select->step();
      if (!row.ok()) return historyFailure(row.status());
      if (!*row) break;
      visit(recordOf(*select));
    }
    select->reset();
  }
  return {};
}

std::vector<HistoryRecord> readHistory(const std::string& dir, double from, double to) {
  std::vector<HistoryRecord> records;
  scanHistory(dir, from, to, [&](const HistoryRecord& r) { records.push_back(r); });
  return records;
}

int pruneHistory(const std::string& dir, double now, uint64_t maxBytes,
                 std::optional<double> writing) {
  int removed = 0;
  // Failures are logged by the writer.
  (void)withHistoryWriter(dir, [&](Database& db) {
    const Result<int> pruned = prune(db, now, maxBytes, writing);
    if (!pruned.ok()) return pruned.status();
    removed = *pruned;
    return Status();
  });
  return removed;
}

uint64_t historyBytes(const std::string& dir) {
  Result<Database> db = openHistoryReader(dir);
  if (!db.ok()) return 0;
  const Result<uint64_t> bytes = liveBytes(*db);
  return bytes.ok() ? *bytes : 0;
}

Status withHistoryWriter(const std::string& dir, const std::function<Status(Database&)>& work) {
  Writer& w = writer();
  MutexLock lock(w.mutex);
  if (Status s = use(w, dir); !s.ok()) return s;
  const std::string path = historyDatabasePath(dir);
  if (w.readOnly) return Status::error("history " + path + ": written by a newer version");
  if (Status s = work(w.db); !s.ok()) {
    const Status failed = historyFailure(s);
    noteFailure(w, failed);
    return failed;
  }
  noteSuccess(w);
  return {};
}

void setHistoryImportCheck(std::function<Status()> check) {
  Writer& w = writer();
  MutexLock lock(w.mutex);
  w.importCheck = std::move(check);
}

}  // namespace quillon
