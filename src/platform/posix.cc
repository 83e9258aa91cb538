#include "platform/posix.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillon {

std::string errnoText(int err) { return std::generic_category().message(err); }

Status systemError(std::string_view context, int err) {
  return Status::error(std::string(context) + ": " + errnoText(err));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // write(2) only returns 0 for a count of 0; never spin on it.
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quillon
