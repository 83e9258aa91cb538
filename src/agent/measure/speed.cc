#include "measure/speed.h"

namespace quillon {

// Not built yet: the speed test arrives with the network measurements.
void autoSpeedIfDue() {}

}  // namespace quillon
