// A second user for tests: TCP sockets made by a child process that switched to another user id
// and handed back to the test, so the kernel counts them as that user's while the test uses them.
// Switching ids needs real root: tests/sandbox run by root gives it, the unprivileged sandbox
// (a user namespace that maps only root) does not, and the tests skip there.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "platform/result.h"

namespace quillon::testing {

// The user and group "nobody".
inline constexpr uid_t kOtherUid = 65534;

// A descriptor this process owns. Move-only; closes it on destruction.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A TCP socket that a child process running as user and group `uid` made and connected to
// `address`. Error: the child's failing step and cause, such as "setuid 65534: Operation not
// permitted".
Result<OwnedFd> connectedAs(uid_t uid, const sockaddr_storage& address);

// A TCP socket that a child process running as `uid` bound to `address` and made listen.
Result<OwnedFd> listeningAs(uid_t uid, const sockaddr_storage& address);

// Empty when this process can make sockets as kOtherUid; else why not.
std::string secondUserUnavailable();

}  // namespace quillon::testing

// Skips the running test unless sockets of a second user can be made.
#define SKIP_WITHOUT_SECOND_USER()                                                       \
  if (const std::string why = ::quillon::testing::secondUserUnavailable(); !why.empty()) \
  GTEST_SKIP() << "needs a second user id (tests/sandbox run by root): " << why
