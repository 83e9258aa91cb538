#include "process/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/posix.h"
#include "process/settings.h"

namespace quillon {
namespace {

enum class Sink { kNone, kFile, kStderr, kClosed };

constexpr char kOldLogSuffix[] = ".1";

struct Logger {
  Mutex lock;
  Sink sink QUILLON_GUARDED_BY(lock) = Sink::kNone;
  int fd QUILLON_GUARDED_BY(lock) = -1;       // open while sink is kFile
  std::string path QUILLON_GUARDED_BY(lock);  // the log file's path while sink is kFile
};

Logger& logger() {
  // Never destroyed: workers may still log while the process exits.
  static NoDestructor<Logger> instance;
  return *instance;
}

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

// Appends `message` with every control character but tab written as an escape, so text from
// outside (a cloud error body, a station name) can never start a forged line of its own.
void appendEscaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
}

// Opens the log file for appending. A link in its place is not followed: whoever can plant one
// could otherwise have the agent append to any file the user may write.
int openLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Switches to standard error, saying why on it first: the lines the user looks for in the file
// would otherwise vanish without a word.
void fallBackToStderr(Logger& l, const std::string& path, int error) QUILLON_REQUIRES(l.lock) {
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
  l.sink = Sink::kStderr;
  const std::string why =
      error == ELOOP ? "it is a symbolic link, which is not followed" : errnoText(error);
  (void)writeAll(STDERR_FILENO, "log " + path + ": " + why + "; logging to standard error\n");
}

// Moves the log to agent.log.1 (replacing the old one) and starts a new file when `line` would
// take it past the size limit, so each line stays whole in one file.
void rotateIfFull(Logger& l, size_t line) QUILLON_REQUIRES(l.lock) {
  struct stat st;
  if (::fstat(l.fd, &st) != 0 || st.st_size == 0) return;
  if (static_cast<uint64_t>(st.st_size) + line <= settings().logMaxBytes) return;
  const std::string old = l.path + kOldLogSuffix;
  if (::rename(l.path.c_str(), old.c_str()) != 0) {
    // Without the old file's place the bound still holds: the log starts over.
    (void)::ftruncate(l.fd, 0);
    return;
  }
  const int fd = openLogFile(l.path);
  if (fd < 0) {
    fallBackToStderr(l, l.path, errno);
    return;
  }
  ::close(l.fd);
  l.fd = fd;
}

}  // namespace

void logLine(std::string_view message) {
  // The one line break a message may end with is the line's own end.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = timestamp();
  appendEscaped(line, message);
  line += '\n';
  auto& l = logger();
  MutexLock guard(l.lock);
  // A log that cannot be written has nowhere to report that to.
  if (l.sink == Sink::kFile) rotateIfFull(l, line.size());
  switch (l.sink) {
    case Sink::kFile:
      (void)writeAll(l.fd, line);
      break;
    case Sink::kStderr:
      (void)writeAll(STDERR_FILENO, line);
      break;
    case Sink::kNone:
    case Sink::kClosed:
      break;
  }
}

void openLog(const std::string& path) {
  const int fd = openLogFile(path);
  const int error = errno;
  auto& l = logger();
  MutexLock guard(l.lock);
  if (fd < 0) {
    fallBackToStderr(l, path, error);
    return;
  }
  if (l.fd >= 0) ::close(l.fd);
  l.fd = fd;
  l.path = path;
  l.sink = Sink::kFile;
}

void closeLog() {
  auto& l = logger();
  MutexLock guard(l.lock);
  if (l.sink != Sink::kFile) return;
  ::close(l.fd);
  l.fd = -1;
  l.sink = Sink::kClosed;
}

}  // namespace quillon
