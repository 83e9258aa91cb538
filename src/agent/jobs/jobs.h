// Remote jobs: poll the cloud, run each job, post each result.
#pragma once

namespace quillon {

// One poll of agent/jobs and all of its jobs, one after another.
void pollJobs();

}  // namespace quillon
