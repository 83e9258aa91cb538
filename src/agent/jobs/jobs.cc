#include "jobs/jobs.h"

namespace quillon {

// Not built yet: remote jobs arrive with their own unit.
void pollJobs() {}

}  // namespace quillon
