// The process log: one line per event, "YYYY/MM/DD hh:mm:ss message". Safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Writes one line (a line break is added when missing). Line breaks and the other control
// characters but tab inside the message are written escaped ("\n", "\r", "\x1b"). Before a line
// would take the file past settings().logMaxBytes, the file moves to "<path>.1" (replacing the
// one there) and a new file begins: a line is never split. Does nothing before initPaths().
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Opens `path` for appending (0600) as the log, never through a symbolic link; on failure logs go
// to standard error, after a line there that says why.
void openLog(const std::string& path);
// Closes the log file, after which lines are dropped; a log on standard error stays there.
void closeLog();

}  // namespace quillon
