// The configuration record, mirrored in agent_config.json.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace quillon {

// Fields in file order. Fields are changed without a lock by their writers, each change followed
// by saveConfig(); only the writing of the file is serialised.
struct Config {
  std::string CloudURL;        // cloud API base, no trailing slash
  std::string DeviceToken;     // also held in the token holder
  std::string InstallationID;  // 48 hex characters unless the file held 32 or more
  std::string AccountEmail;    // left out of the file when empty
  std::string DeviceName;      // left out of the file when empty
  int64_t TelemetryIntervalSeconds = 10;
  int64_t JobPollSeconds = 2;
  std::string HTTPTestURL;
  std::string DNSTestHost;
  int64_t AutoWorldmapMinutes = 10;  // 0 or less: no automatic world map scans
  bool CheckUpdates = true;          // stored and written back only
};

// The process-wide record.
Config& config();

// Defaults, then the file, then the corrections; rewrites the file unless it already holds
// exactly that text with mode 0600. Never fails.
void loadConfig();

// Writes the current record to configPath() through a flushed ".tmp" sibling and a rename.
// Error: the open, write, flush or rename failure.
Status saveConfig();

}  // namespace quillon
