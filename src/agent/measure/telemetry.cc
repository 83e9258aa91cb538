#include "measure/telemetry.h"

namespace quillon {

// Not built yet: telemetry arrives with the network measurements.
Json buildTelemetry() { return Json::object(); }
void uploadTelemetry() {}

}  // namespace quillon
