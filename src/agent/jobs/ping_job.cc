/*
 * Sends the clamped number of pings in sequence, keeps the non-negative times and derives the
 * summary's figures from them.
 */
#include "jobs/ping_job.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace quillon {

Json pingJob(const std::string& host, int64_t count, const PingFunction& ping) {
  const int64_t sent = std::clamp(count, kMinPingCount, kMaxPingCount);
  std::vector<double> times;
  for (int64_t i = 0; i < sent; ++i) {
    const double ms = ping(host);
    if (ms >= 0) times.push_back(ms);
  }
  const auto received = static_cast<int64_t>(times.size());
  // The clamp keeps sent at 1 or more, so the loss never divides by zero; 2 replies to 3 pings
  // give 1 * 100 / 3 = 33.33.
  Json result = {{"host", host},
                 {"sent", sent},
                 {"received", received},
                 {"loss", static_cast<double>(sent - received) * 100 / static_cast<double>(sent)},
                 {"times", times},
                 {"min", nullptr},
                 {"avg", nullptr},
                 {"max", nullptr}};
  // With no times there is no element to dereference, so the nulls stay.
  if (!times.empty()) {
    result["min"] = *std::min_element(times.begin(), times.end());
    result["max"] = *std::max_element(times.begin(), times.end());
    result["avg"] =
        std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(received);
  }
  return result;
}

}  // namespace quillon
