// The status record: outcome of the last telemetry upload and the last error, shown by /health,
// /status and the Control Center. Never persisted. Guarded by the status lock (reader-writer).
#pragma once

#include <functional>
#include <string>

namespace quillon {

struct StatusRecord {
  std::string lastUpload;  // RFC 3339 local time of the last successful upload; empty until then
  std::string lastError;
  bool cloudOk = false;
};

// Runs `change` on the record under the exclusive side of the status lock. Keep it to assignments.
void updateStatus(const std::function<void(StatusRecord&)>& change);

// A copy taken under the shared side of the lock.
StatusRecord readStatus();

}  // namespace quillon
