#include "platform/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace quillon {
namespace {

TEST(ErrnoTextTest, SystemTexts) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(ENOTDIR), "Not a directory");
  EXPECT_EQ(systemError("mkdir /x", EACCES).message(), "mkdir /x: Permission denied");
  EXPECT_FALSE(systemError("mkdir /x", EACCES).ok());
}

TEST(WriteAllTest, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // More than a pipe holds at once, read back by a second thread so the writer sees short writes.
  const int flags = fcntl(fds[1], F_GETFL);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags & ~O_NONBLOCK), 0);
  const std::string data(1 << 20, 'q');
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, FailureKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // A write to a pipe without a reader fails with EPIPE once SIGPIPE is ignored.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  errno = 0;
  EXPECT_FALSE(writeAll(fds[1], "data"));
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(writeAll(-1, ""));
}

}  // namespace
}  // namespace quillon
