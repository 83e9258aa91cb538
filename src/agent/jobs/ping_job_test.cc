/*
 * Checks pingJob against scripted replies instead of a network. Each case builds a fresh
 * ScriptedPing, hands its function to pingJob, then compares the result and the recorded calls.
 * One test compares the whole encoded JSON, the other just the number sent, at and beyond the
 * limits.
 */
#include "jobs/ping_job.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

// A ping that answers with the next of `replies` (negative: no reply) and records its hosts.
struct ScriptedPing {
  std::vector<double> replies;
  std::vector<std::string> hosts;
  PingFunction function() {
    // The function holds a pointer to this object, so the ScriptedPing must outlive it.
    return [this](const std::string& host) {
      // The number of hosts recorded so far is the index, so it is read before push_back; the
      // replies start over when they run out, so {-1} fails all 3 pings.
      const double reply = replies.empty() ? -1 : replies[hosts.size() % replies.size()];
      hosts.push_back(host);
      return reply;
    };
  }
};

TEST(PingJob, Summaries) {
  struct Case {
    const char* name;
    int64_t count;
    std::vector<double> replies;
    std::string want;
  };
  const Case cases[] = {
      {"all fail",
       3,
       {-1},
       R"({"avg":null,"host":"h","loss":100.0,"max":null,"min":null,"received":0,"sent":3,"times":[]})"},
      {"two of three",
       3,
       {10, -1, 20},
       R"({"avg":15.0,"host":"h","loss":33.333333333333336,"max":20.0,"min":10.0,"received":2,"sent":3,"times":[10.0,20.0]})"},
      {"zero ms counts",
       1,
       {0},
       R"({"avg":0.0,"host":"h","loss":0.0,"max":0.0,"min":0.0,"received":1,"sent":1,"times":[0.0]})"},
      {"mean not rounded",
       3,
       {1, 1, 2},
       R"({"avg":1.3333333333333333,"host":"h","loss":0.0,"max":2.0,"min":1.0,"received":3,"sent":3,"times":[1.0,1.0,2.0]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPing ping{c.replies, {}};
    EXPECT_EQ(encodeJSON(pingJob("h", c.count, ping.function())), c.want);
    // The unclamped count is the expected number of calls only while the table's counts stay
    // within 1 to 10.
    EXPECT_EQ(ping.hosts, std::vector<std::string>(c.count, "h"));
  }
}

TEST(PingJob, CountIsClampedToOneToTen) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 1},   {-3, 1},  {INT64_MIN, 1}, {1, 1},
                                               {10, 10}, {25, 10}, {INT64_MAX, 10}};
  for (const auto& [count, want] : cases) {
    SCOPED_TRACE(count);
    ScriptedPing ping{{5}, {}};
    const Json result = pingJob("h", count, ping.function());
    EXPECT_EQ(result["sent"], want);
    EXPECT_EQ(ping.hosts.size(), static_cast<size_t>(want));
  }
}

}  // namespace
}  // namespace quillon
