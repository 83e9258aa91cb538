// Where the agent keeps its files. Set once by initPaths() during start-up, read freely after.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillon {

// Creates the data directory (0700) and the recordings directory (0755), sets the paths below and
// opens the log. Error: the first directory-creation failure.
Status initPaths();

const std::string& dataDir();
const std::string& configPath();  // dataDir/agent_config.json
const std::string& logPath();     // dataDir/agent.log
const std::string& recordingsDir();
const std::string& publicRecordingsLabel();  // QUILLON_PUBLIC_RECORDINGS_LABEL, trimmed

// Creates `path` and its missing parents with `mode`; ok when it is already a directory.
// Error: "mkdir <path>: <cause>".
Status makeDirs(const std::string& path, mode_t mode);

// `base` and `name` joined by one slash and cleaned ("a/./b/" and "a/b" alike); `name` alone when
// `base` is empty.
std::string joinPath(std::string_view base, std::string_view name);

}  // namespace quillon
