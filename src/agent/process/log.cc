#include "process/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/no_destructor.h"
#include "platform/posix.h"

namespace quillon {
namespace {

enum class Sink { kNone, kFile, kStderr, kClosed };

struct Logger {
  std::mutex lock;
  Sink sink = Sink::kNone;  // guarded by lock
  int fd = -1;              // guarded by lock; open while sink is kFile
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

}  // namespace

void logLine(std::string_view message) {
  // The one line break a message may end with is the line's own end.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = timestamp();
  appendEscaped(line, message);
  line += '\n';
  auto& l = logger();
  std::lock_guard guard(l.lock);
  // A log that cannot be written has nowhere to report that to.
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  auto& l = logger();
  std::lock_guard guard(l.lock);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = fd;
  l.sink = fd >= 0 ? Sink::kFile : Sink::kStderr;
}

void closeLog() {
  auto& l = logger();
  std::lock_guard guard(l.lock);
  if (l.sink != Sink::kFile) return;
  ::close(l.fd);
  l.fd = -1;
  l.sink = Sink::kClosed;
}

}  // namespace quillon
