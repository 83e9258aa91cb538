// Child processes: started directly (never through a shell), stdin on /dev/null, every fd we own
// opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillon {

// The path of an executable named `name` in an absolute directory on $PATH, or `name` itself when
// it holds a slash and is executable. nullopt when not found; never found through the working
// directory (empty or relative entries, unset PATH).
std::optional<std::string> lookPath(std::string_view name);

// Runs `program` (looked up on $PATH) with `args`, and yields what it wrote to standard output and
// standard error, interleaved in the order written. When `timeout` passes, the child and its
// process group are killed and what was written until then is yielded. Never fails: a program
// that is missing or cannot start yields an empty text.
std::string runProcess(std::chrono::milliseconds timeout, const std::string& program,
                       const std::vector<std::string>& args);

// Starts `program` (looked up on $PATH, or a path) with `args` and does not wait for it; a
// background thread reaps it so no zombie is left. Error: "start <program>: <cause>".
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// A child started by startWithOutput: its pid, leading a process group of its own, and the read
// end of the one pipe its standard output and standard error go to (close-on-exec). The caller
// owns both: it closes the fd, and kills and reaps the child.
struct ChildWithOutput {
  pid_t pid = -1;
  int fd = -1;
};

// Starts `program` (looked up on $PATH, or a path) with `args`, its output read through a pipe.
// Error: "start <program>: <cause>".
Result<ChildWithOutput> startWithOutput(const std::string& program,
                                        const std::vector<std::string>& args);

}  // namespace quillon
