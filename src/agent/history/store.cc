#include "history/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/posix.h"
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

// Writes all of `data`; error: "history <path>: <cause>".
Status writeHistory(int fd, std::string_view data, const std::string& path) {
  if (!writeAll(fd, data)) return historyError(path, errno);
  return {};
}

// The file that records are appended to, kept open between appends.
// Taken after the backlog's mutex where both are held (the backlog asks for historyClock).
struct Writer {
  Mutex mutex;
  std::string path QUILLON_GUARDED_BY(mutex);
  int fd QUILLON_GUARDED_BY(mutex) = -1;
  // The retention clock of clockDir.
  std::string clockDir QUILLON_GUARDED_BY(mutex);
  RetentionClock clock QUILLON_GUARDED_BY(mutex);

  // Opens the day file at `path`: 0600, and ending in a line break so that a line torn by a kill
  // cannot swallow the next record.
  Status open(const std::string& newPath) QUILLON_REQUIRES(mutex) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    const Result<int> opened = openPrivateFile(newPath, O_RDWR | O_APPEND | O_CREAT, kHistoryFileMode);
    if (!opened.ok()) return Status::error("history " + opened.message());
    fd = *opened;
    path = newPath;
    struct stat st;
    if (::fstat(fd, &st) != 0) return historyError(path, errno);
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(fd, &last, 1, st.st_size - 1) != 1) return historyError(path, errno);
      if (last != '\n') return writeHistory(fd, "\n", path);
    }
    return {};
  }
};

Writer& writer() {
  // Never destroyed: the telemetry worker may still append while the process exits.
  static NoDestructor<Writer> instance;
  return *instance;
}

void scanDayFile(const std::string& path, double from, double to,
                 const std::function<void(const HistoryRecord&)>& visit) {
  const Result<std::string> text = readFile(path, Links::kRefused);
  if (!text.ok()) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // A last line without its line break may still be being written: skip it.
    if (end == std::string_view::npos) break;
    if (auto record = decodeHistoryLine(rest.substr(0, end))) {
      if (record->ts >= from && record->ts < to) visit(*record);
    }
    rest.remove_prefix(end + 1);
  }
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

// The newest trusted record under `dir` for a clock that starts at `wall`, as the clock would have
// judged it had it watched all along: records after `wall` and a recent jump ahead do not count.
std::optional<double> newestTrustedRecord(const std::string& dir, double wall) {
  std::vector<DayFile> files = dayFiles(dir);
  std::erase_if(files, [&](const DayFile& f) { return f.start > wall; });
  std::vector<double> times;
  for (size_t i = files.size(); i-- > 0;) {
    scanDayFile(joinPath(dir, files[i].name), files[i].start, std::nextafter(wall, HUGE_VAL),
                [&](const HistoryRecord& r) { times.push_back(r.ts); });
    std::sort(times.begin(), times.end());
    if (const auto newest = settledNewest(times, i == 0)) return newest;
  }
  return std::nullopt;
}

// Steps the retention clock of `dir`.
RetentionClock stepClock(Writer& w, const std::string& dir, double wall) QUILLON_REQUIRES(w.mutex) {
  if (w.clockDir != dir) {
    w.clockDir = dir;
    w.clock = RetentionClock{};
    w.clock.newest = newestTrustedRecord(dir, wall).value_or(0);
  }
  w.clock = advanceRetentionClock(w.clock, wall, settings().monotonicSeconds());
  return w.clock;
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

RetentionClock historyClock(const std::string& dir, double wall) {
  Writer& w = writer();
  MutexLock lock(w.mutex);
  return stepClock(w, dir, wall);
}

Status appendHistory(const std::string& dir, const HistoryRecord& record) {
  const std::string line = encodeHistoryLine(record);
  const std::string name = utcDay(record.ts) + std::string(kDayFileSuffix);
  const std::string path = joinPath(dir, name);
  Writer& w = writer();
  MutexLock lock(w.mutex);
  const RetentionClock clock = stepClock(w, dir, record.ts);
  if (w.fd < 0 || w.path != path) {
    if (Status s = ensureHistoryDir(dir); !s.ok()) return s;
    if (Status s = w.open(path); !s.ok()) {
      if (w.fd >= 0) ::close(w.fd);
      w.fd = -1;
      w.path.clear();
      return s;
    }
    pruneHistory(dir, clock.time, kHistoryMaxBytes, name);
  }
  return writeHistory(w.fd, line, path);
}

Status appendHistory(const HistoryRecord& record) { return appendHistory(historyDir(), record); }

void scanHistory(const std::string& dir, double from, double to,
                 const std::function<void(const HistoryRecord&)>& visit) {
  for (const DayFile& file : dayFiles(dir)) {
    if (file.start >= to || file.start + kSecondsPerDay <= from) continue;
    scanDayFile(joinPath(dir, file.name), from, to, visit);
  }
}

std::vector<HistoryRecord> readHistory(const std::string& dir, double from, double to) {
  std::vector<HistoryRecord> records;
  scanHistory(dir, from, to, [&](const HistoryRecord& r) { records.push_back(r); });
  return records;
}

int pruneHistory(const std::string& dir, double now, uint64_t maxBytes, std::string_view writing) {
  const std::vector<DayFile> files = dayFiles(dir);
  uint64_t total = 0;
  std::string_view newest;
  for (const DayFile& file : files) {
    total += file.size;
    if (file.start <= now) newest = file.name;
  }
  std::vector<bool> gone(files.size());
  int removed = 0;
  const auto remove = [&](size_t i) {
    if (files[i].name == newest || files[i].name == writing) return;
    if (::unlink(joinPath(dir, files[i].name).c_str()) == 0) ++removed;
    total -= files[i].size;
    gone[i] = true;
  };
  const double oldestKept = now - kHistoryDays * kSecondsPerDay;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].start + kSecondsPerDay < oldestKept) remove(i);
  }
  // Over the bound, days after the clock go first: their times are wrong, and being the latest
  // must not keep them while real days are removed.
  for (size_t i = files.size(); i-- > 0 && total > maxBytes;) {
    if (!gone[i] && files[i].start > now) remove(i);
  }
  for (size_t i = 0; i < files.size() && total > maxBytes; ++i) {
    if (!gone[i]) remove(i);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    // Correcting is best effort: a file we cannot chmod is still read and written as before.
    if (!gone[i] && files[i].mode != kHistoryFileMode) {
      (void)::chmod(joinPath(dir, files[i].name).c_str(), kHistoryFileMode);
    }
  }
  return removed;
}

}  // namespace quillon
