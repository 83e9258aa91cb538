// Where the agent keeps its files. Set once by initPaths() during start-up, read freely after.
#pragma once

#include <string>

#include "platform/result.h"

namespace quillon {

// Creates the data directory (0700) and the recordings directory (0755), sets the paths below and
// opens the log. Error: the first directory-creation failure.
Status initPaths();

const std::string& dataDir();
const std::string& configPath();           // dataDir/agent_config.json
const std::string& logPath();              // dataDir/agent.log
const std::string& recordingsDir();
const std::string& publicRecordingsLabel();  // QUILLON_PUBLIC_RECORDINGS_LABEL, trimmed

}  // namespace quillon
