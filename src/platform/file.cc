#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix.h"

namespace quillon {
namespace {

// Closes `fd` and returns `s`, for the early returns below.
Status closeWith(int fd, Status s) {
  ::close(fd);
  return s;
}

// Makes a finished rename survive a power loss. A failure leaves the new file in place, so it is
// not reported.
void syncParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status writeTemporary(const std::string& tmp, std::string_view text, mode_t mode,
                      Durability durability) {
  Result<int> opened = openPrivateFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  if (!writeAll(fd, text)) return closeWith(fd, systemError("write " + tmp, errno));
  if (durability == Durability::kFlushed && ::fsync(fd) != 0) {
    return closeWith(fd, systemError("sync " + tmp, errno));
  }
  if (::close(fd) != 0) return systemError("close " + tmp, errno);
  return Status();
}

}  // namespace

Result<std::string> readFile(const std::string& path, Links links) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == Links::kRefused ? O_NOFOLLOW : 0));
  if (fd < 0) return systemError("read " + path, errno);
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return closeWith(fd, systemError("read " + path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Status replaceFile(const std::string& path, std::string_view text, mode_t mode,
                   Durability durability) {
  const std::string tmp = path + ".tmp";
  if (Status s = writeTemporary(tmp, text, mode, durability); !s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  // A failed rename keeps the sibling: it holds the whole new content, for whoever mends the
  // target.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return systemError("rename " + tmp + " " + path, errno);
  }
  if (durability == Durability::kFlushed) syncParent(path);
  return Status();
}

Result<int> openPrivateFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return systemError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) return closeWith(fd, systemError("open " + path, errno));
  // A file left by someone else, or an older version, may carry other bits; what is written here
  // is the user's alone.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return closeWith(fd, systemError("chmod " + path, errno));
  }
  return fd;
}

}  // namespace quillon
