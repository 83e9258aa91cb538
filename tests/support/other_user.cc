#include "support/other_user.h"

#include <grp.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillon::testing {
namespace {

enum Step { kDone, kSetgroups, kSetgid, kSetuid, kSocket, kBind, kListen, kConnect };
constexpr const char* kStepNames[] = {"",       "setgroups", "setgid", "setuid",
                                      "socket", "bind",      "listen", "connect"};

enum class Make { kNothing, kConnected, kListening };

// What the child tells its parent, with the socket attached when it made one.
struct Report {
  int step = kDone;
  int error = 0;
};

socklen_t sizeOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The child's part: only system calls, as it is the fork of a process with threads.
[[noreturn]] void child(int channel, uid_t uid, const sockaddr_storage& address, Make make) {
  Report report;
  int fd = -1;
  auto fail = [&](Step step) {
    report.step = step;
    report.error = errno;
  };
  if (::setgroups(0, nullptr) != 0) {
    fail(kSetgroups);
  } else if (::setgid(uid) != 0) {
    fail(kSetgid);
  } else if (::setuid(uid) != 0) {
    fail(kSetuid);
  } else if (make != Make::kNothing) {
    fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    int on = 1;
    if (fd < 0) {
      fail(kSocket);
    } else if (make == Make::kListening) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, target, sizeOf(address)) != 0) {
        fail(kBind);
      } else if (::listen(fd, 16) != 0) {
        fail(kListen);
      }
    } else if (::connect(fd, target, sizeOf(address)) != 0) {
      fail(kConnect);
    }
  }
  iovec data{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (report.step == kDone && fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ::sendmsg(channel, &message, MSG_NOSIGNAL);
  ::_exit(0);
}

Result<OwnedFd> makeAs(uid_t uid, const sockaddr_storage& address, Make make) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    return Status::error(std::string("socketpair: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    child(channel[1], uid, address, make);
  }
  ::close(channel[1]);
  OwnedFd ours(channel[0]);
  if (pid < 0) return Status::error(std::string("fork: ") + std::strerror(errno));

  Report report{-1, 0};
  iovec data{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  OwnedFd made;
  if (const cmsghdr* header = CMSG_FIRSTHDR(&message);
      header != nullptr && header->cmsg_type == SCM_RIGHTS) {
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    made = OwnedFd(fd);
  }
  if (got != static_cast<ssize_t>(sizeof report)) return Status::error("child sent no report");
  const std::string context = "as uid " + std::to_string(uid) + ": ";
  if (report.step != kDone) {
    return Status::error(context + kStepNames[report.step] + ": " + std::strerror(report.error));
  }
  if (make != Make::kNothing && made.get() < 0) return Status::error(context + "no socket came");
  return made;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OwnedFd> connectedAs(uid_t uid, const sockaddr_storage& address) {
  return makeAs(uid, address, Make::kConnected);
}

Result<OwnedFd> listeningAs(uid_t uid, const sockaddr_storage& address) {
  return makeAs(uid, address, Make::kListening);
}

std::string secondUserUnavailable() {
  const auto tried = makeAs(kOtherUid, sockaddr_storage{}, Make::kNothing);
  return tried.ok() ? "" : tried.message();
}

}  // namespace quillon::testing
