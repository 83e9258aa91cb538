/*
 * Runs a test's helper program through posix_spawn, with the redirections and the folder change
 * queued as actions that the child carries out before the program starts.
 */
#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace quillon::testing {

Result<pid_t> spawnChild(std::vector<std::string> args, int out, const std::string& dir,
                         char* const* envp) {
  // argv points into `args`, which was taken by value, so the strings stay writable and alive
  // until the spawn call returns.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::error("spawn " + args[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace quillon::testing
