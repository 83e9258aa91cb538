// The configuration record, mirrored in agent_config.json.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillon {

// Fields in file order. The fields that change while the agent runs (DeviceToken, AccountEmail,
// DeviceName, KeepHistoryUnpaired, NotifyOutages, NotifyDegraded, ContractedDownMbps,
// ContractedUpMbps) are read through readConfig() and changed through updateConfig(), both under
// the config lock, each change followed by saveConfig(). The other fields are written only during
// start-up and read freely afterwards.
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
  int64_t EchoIntervalMs = 1000;     // between two echoes to one target of the line watch
  bool CheckUpdates = true;          // stored and written back only
  bool KeepHistoryUnpaired = true;   // measure into the local history while not paired
  bool NotifyOutages = true;         // desktop notifications when the connection drops and returns
  bool NotifyDegraded = false;       // a desktop notification when the line is degraded
  double ContractedDownMbps = 0;     // the plan's download rate, Mbit/s; 0: not set
  double ContractedUpMbps = 0;       // the plan's upload rate, Mbit/s; 0: not set
};

// The largest contracted rate taken, Mbit/s.
inline constexpr double kMaxContractedMbps = 100000;

// Whether `mbps` can be a contracted rate: 0 (not set), or above 0 up to kMaxContractedMbps.
bool validContractedMbps(double mbps);

// The process-wide record, for start-up and for the fields that do not change afterwards.
Config& config();

// A copy taken under the shared side of the config lock.
Config readConfig();

// Runs `change` on the record under the exclusive side of the config lock. Keep it to assignments.
void updateConfig(const std::function<void(Config&)>& change);

// Defaults, then the fields the JSON `text` supplies (a field of the wrong type is skipped), then
// the corrections. Never fails.
Config configFromText(std::string_view text);

// The file's text for `c`: indented JSON, keys in field order, empty e-mail and name left out.
std::string configText(const Config& c);

// Defaults, then the file, then the corrections; rewrites the file unless it already holds
// exactly that text with mode 0600. Never fails.
void loadConfig();

// Writes the current record to configPath() through a flushed ".tmp" sibling and a rename.
// Error: the open, write, flush or rename failure.
Status saveConfig();

}  // namespace quillon
