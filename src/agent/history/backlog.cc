#include "history/backlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>

#include "history/store.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/posix.h"
#include "process/log.h"
#include "process/paths.h"

namespace quillon {
namespace {

constexpr char kBacklogFile[] = "backlog.jsonl";
// A file with this many more bytes than its pending lines is rewritten with only those.
constexpr uint64_t kCompactFactor = 4;
constexpr uint64_t kCompactMinBytes = 1 << 20;

struct Entry {
  double ts = 0;
  uint64_t offset = 0;
  size_t length = 0;  // without the line break
};

// Lock order: the backlog's mutex, then the history writer's (historyClock); never the other way.
struct Backlog {
  Mutex mutex;
  std::string dir QUILLON_GUARDED_BY(mutex);            // the directory `pending` was read from
  std::deque<Entry> pending QUILLON_GUARDED_BY(mutex);  // oldest first
  uint64_t fileSize QUILLON_GUARDED_BY(mutex) = 0;
};

Backlog& backlog() {
  // Never destroyed: the telemetry worker may still deliver while the process exits.
  static NoDestructor<Backlog> instance;
  return *instance;
}

std::string backlogPath(const std::string& dir) { return joinPath(dir, kBacklogFile); }

// The sample time of a stored record.
std::optional<double> recordTime(const Json& record) {
  return numberAt(objectAt(record, "sample"), "ts");
}

// Reads the pending records of the file under `dir` (complete lines only).
void load(Backlog& b, const std::string& dir) QUILLON_REQUIRES(b.mutex) {
  b.dir = dir;
  b.pending.clear();
  const Result<std::string> read = readFile(backlogPath(dir), Links::kRefused);
  const std::string text = read.ok() ? *read : std::string();
  b.fileSize = text.size();
  std::map<double, Entry> byTime;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const Result<Json> line = parseJSON(std::string_view(text).substr(at, end - at));
    if (line.ok() && line->is_object()) {
      if (const auto record = line->find("record"); record != line->end()) {
        if (const auto ts = recordTime(*record)) byTime[*ts] = Entry{*ts, at, end - at};
      } else if (const auto sent = numberAt(*line, "sent")) {
        byTime.erase(*sent);
      }
    }
    at = end + 1;
  }
  for (const auto& [ts, entry] : byTime) b.pending.push_back(entry);
}

// Appends `text` as one line; yields the offset where it begins, nullopt when it cannot be written
// (logged).
std::optional<uint64_t> appendLine(Backlog& b, const std::string& text) QUILLON_REQUIRES(b.mutex) {
  const std::string path = backlogPath(b.dir);
  if (Status s = makeDirs(b.dir, kHistoryDirMode); !s.ok()) {
    logf("backlog: {}", s.message());
    return std::nullopt;
  }
  const Result<int> opened = openPrivateFile(path, O_RDWR | O_APPEND | O_CREAT, kHistoryFileMode);
  if (!opened.ok()) {
    logf("backlog: {}", opened.message());
    return std::nullopt;
  }
  const int fd = *opened;
  bool breakFirst = false;
  uint64_t size = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    char last = '\n';
    // A line torn by a kill would swallow this one: end it first.
    if (size > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n') {
      breakFirst = true;
    }
  }
  const uint64_t start = size + (breakFirst ? 1 : 0);
  std::string line;
  line.reserve(text.size() + 2);
  if (breakFirst) line.push_back('\n');
  line.append(text);
  line.push_back('\n');
  const bool written = writeAll(fd, line);
  const int error = errno;
  ::close(fd);
  if (!written) {
    logf("backlog {}: {}", path, errnoText(error));
    return std::nullopt;
  }
  b.fileSize = start + text.size() + 1;
  return start;
}

// The record of a pending entry as it was first posted; nullopt when its line cannot be read.
std::optional<Json> readEntry(const Backlog& b, const Entry& entry) QUILLON_REQUIRES(b.mutex) {
  const int fd = ::open(backlogPath(b.dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(entry.length, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(entry.offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return std::nullopt;
  const Result<Json> line = parseJSON(text);
  if (!line.ok() || !line->is_object()) return std::nullopt;
  const auto record = line->find("record");
  if (record == line->end() || recordTime(*record) != entry.ts) return std::nullopt;
  return *record;
}

void markDone(Backlog& b, double ts) QUILLON_REQUIRES(b.mutex) {
  // A mark that cannot be written only means the record may go out once more after a restart.
  (void)appendLine(b, encodeJSON(Json{{"sent", ts}}));
}

// Empties the file when nothing is pending; rewrites it with the pending lines when it is mostly
// done lines.
void compact(Backlog& b) QUILLON_REQUIRES(b.mutex) {
  const std::string path = backlogPath(b.dir);
  if (b.pending.empty()) {
    if (b.fileSize > 0 && ::truncate(path.c_str(), 0) == 0) b.fileSize = 0;
    return;
  }
  uint64_t live = 0;
  for (const Entry& e : b.pending) live += e.length + 1;
  if (b.fileSize < kCompactMinBytes || b.fileSize < kCompactFactor * live) return;
  const Result<std::string> read = readFile(path, Links::kRefused);
  if (!read.ok()) return;
  const std::string& text = *read;
  std::string kept;
  for (const Entry& e : b.pending) {
    if (e.offset + e.length > text.size()) return;
    kept.append(text, e.offset, e.length);
    kept += '\n';
  }
  // A file that cannot be rewritten is only larger than it need be.
  if (!replaceFile(path, kept, kHistoryFileMode).ok()) return;
  load(b, b.dir);
}

// Drops what is older than kBacklogMaxAge at `now`, the history's retention clock: a wall clock
// that jumped ahead does not age the backlog away.
void dropExpired(Backlog& b, double now) QUILLON_REQUIRES(b.mutex) {
  const double oldest = now - std::chrono::duration<double>(kBacklogMaxAge).count();
  std::erase_if(b.pending, [&](const Entry& e) { return e.ts < oldest; });
}

// Keeps `pending` in time order whatever the clock did: oldest first, also after a backward jump.
void addPending(Backlog& b, const Entry& entry) QUILLON_REQUIRES(b.mutex) {
  const auto at = std::upper_bound(b.pending.begin(), b.pending.end(), entry.ts,
                                   [](double ts, const Entry& e) { return ts < e.ts; });
  b.pending.insert(at, entry);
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
  Backlog& b = backlog();
  MutexLock lock(b.mutex);
  if (b.dir != dir) load(b, dir);
  dropExpired(b, historyClock(dir, now).time);
  if (const auto offset = appendLine(b, encodeJSON(Json{{"record", record}}))) {
    addPending(b, Entry{ts, *offset, b.fileSize - *offset - 1});
  }
  compact(b);
}

void sendBacklog(const std::string& dir, const IngestPost& post, double now) {
  Backlog& b = backlog();
  MutexLock lock(b.mutex);
  if (b.dir != dir) load(b, dir);
  dropExpired(b, historyClock(dir, now).time);
  for (size_t sent = 0; sent < kBacklogPerTick && !b.pending.empty(); ++sent) {
    const Entry entry = b.pending.front();
    const std::optional<Json> old = readEntry(b, entry);
    const Delivery outcome = old ? classifyDelivery(post(encodeJSON(*old))) : Delivery::kRefused;
    if (outcome == Delivery::kFailed) break;
    b.pending.pop_front();
    markDone(b, entry.ts);
  }
  compact(b);
}

size_t backlogPending(const std::string& dir, double now) {
  Backlog& b = backlog();
  MutexLock lock(b.mutex);
  if (b.dir != dir) load(b, dir);
  dropExpired(b, historyClock(dir, now).time);
  return b.pending.size();
}

}  // namespace quillon
