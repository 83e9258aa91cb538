// Small helpers over POSIX calls: errno as text, and whole writes to a file descriptor.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillon {

// The system's text for the errno value `err`, such as "No such file or directory". Safe for
// concurrent use.
std::string errnoText(int err);

// An error Status "<context>: <errnoText(err)>".
Status systemError(std::string_view context, int err);

// Writes all of `data` to `fd`, retrying after EINTR and short writes. false when a write fails,
// with errno telling why.
bool writeAll(int fd, std::string_view data);

}  // namespace quillon
