// The telemetry record and its upload.
#pragma once

#include "platform/json.h"

namespace quillon {

// Builds one telemetry record from the probes, the world map state and the last speed result.
Json buildTelemetry();

// Builds a record, posts it to ingest and writes the outcome to the status record and the log.
void uploadTelemetry();

}  // namespace quillon
