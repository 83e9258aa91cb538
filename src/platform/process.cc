#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/posix.h"

extern char** environ;

namespace quillon {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void waitForChild(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// Starts `path` with stdin on /dev/null and stdout and stderr on `outputFd` (or /dev/null when
// -1), in a process group of its own so that a kill reaches what it started too.
int spawn(const std::string& path, const std::vector<std::string>& args, int outputFd,
          pid_t* pid) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, outputFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else we hold open (sockets, libcurl's internal pairs) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // The child starts with default signal dispositions and an empty mask.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return posix_spawn(pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  // Empty and relative entries (and an unset PATH, which a shell reads as the current directory)
  // are skipped: a program dropped into whatever directory we run in must never be started.
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (!dir.starts_with('/')) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string runProcess(std::chrono::milliseconds timeout, const std::string& program,
                       const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return {};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid;
  const int rc = spawn(*path, args, fds[1], &pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {};
  }

  // One pipe for both streams keeps them in the order they were written.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool killed = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  if (killed) {
    // Keep whatever is still buffered in the pipe; the writers are dead now.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  waitForChild(pid);
  return output;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return Status::error("start " + program + ": executable file not found in $PATH");
  pid_t pid;
  const int rc = spawn(*path, args, -1, &pid);
  if (rc != 0) return systemError("start " + program, rc);
  std::thread([pid] { waitForChild(pid); }).detach();
  return {};
}

Result<ChildWithOutput> startWithOutput(const std::string& program,
                                        const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return Status::error("start " + program + ": executable file not found in $PATH");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("start " + program, errno);
  ChildWithOutput child;
  const int rc = spawn(*path, args, fds[1], &child.pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return systemError("start " + program, rc);
  }
  child.fd = fds[0];
  return child;
}

}  // namespace quillon
