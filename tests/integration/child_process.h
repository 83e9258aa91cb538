// Starting the programs the integration tests drive, their output kept in a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/result.h"

namespace quillon::testing {

// Starts `args` (the program's path first) with standard input from /dev/null and its output and
// errors written to the open file `out`, in the folder `dir` (empty: this one), with the
// environment `envp` (nullptr: this process's). `out` stays open for the caller to close.
// Error: "spawn <program>: <cause>".
Result<pid_t> spawnChild(std::vector<std::string> args, int out, const std::string& dir = "",
                         char* const* envp = nullptr);

}  // namespace quillon::testing
