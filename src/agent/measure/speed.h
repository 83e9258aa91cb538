// Speed tests, on demand and on the cloud's schedule.
#pragma once

namespace quillon {

// Runs an automatic speed test when the cloud's settings say one is due.
void autoSpeedIfDue();

}  // namespace quillon
