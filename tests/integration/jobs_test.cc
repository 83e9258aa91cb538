// Remote jobs end to end: the real agent polls the development cloud, runs the jobs with fake ping
// and traceroute tools, and posts the results back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "paired_agent.h"
#include "support/files.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kJobWait = 20s;

// One line of the fake tools' log: when the tool started (Unix seconds), its name and arguments.
struct ToolRun {
  double startedAt = 0;
  std::string line;  // "ping -c 1 -W 2 first.test"
};

// A paired agent whose cloud is a development cloud. Jobs are queued before the agent starts, so
// its first poll gets all of them.
class JobsRoundTrip : public PairedAgentTest {
 protected:
  JobsRoundTrip() : PairedAgentTest(ToolPath::kSystemOnly) {}

  void SetUp() override {
    PairedAgentTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string log =
        "printf '%s %s %s\\n' \"$(date +%s.%N)\" \"$(basename \"$0\")\" \"$*\" >> '" + env_.root +
        "/tools.log'\n";
    env_.addTool("ping", log + "echo '64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=1.25 ms'\n");
    env_.addTool("traceroute", log + "echo ' 1  192.0.2.1  0.512 ms'\n");
    env_.addTool("nmcli", "exit 0\n");
    // Telemetry once at start only, no world map scan, local test targets: the jobs are what runs.
    writeConfig({{"telemetry_interval_seconds", 3600},
                 {"http_test_url", "http://127.0.0.1:9/generate_204"},
                 {"dns_test_host", "localhost"}});
  }

  void queue(const Json& job) {
    Json body = job;
    body["token"] = token_;
    Status queued = cloud_.control("/devcloud/jobs", body);
    ASSERT_TRUE(queued.ok()) << queued.message();
  }

  // Waits until the cloud holds `count` job results; yields them.
  Json waitForResults(size_t count) {
    Json results;
    const bool arrived = waitFor(
        [&] {
          results = device()["job_results"];
          return results.size() >= count;
        },
        kJobWait);
    EXPECT_TRUE(arrived) << "results so far: " << results.dump() << "\nagent log:\n"
                         << env_.agentLog();
    return results;
  }

  // The fake tools' runs whose arguments end in `host`.
  std::vector<ToolRun> runsFor(const std::string& host) {
    std::vector<ToolRun> runs;
    for (const std::string& line : readLines(env_.root + "/tools.log")) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      ToolRun run{std::stod(line.substr(0, space)), line.substr(space + 1)};
      if (run.line.size() >= host.size() &&
          run.line.compare(run.line.size() - host.size(), host.size(), host) == 0) {
        runs.push_back(run);
      }
    }
    return runs;
  }
};

TEST_F(JobsRoundTrip, JobsRunInOrderEachAfterThePreviousResultWasPosted) {
  queue({{"type", "ping"}, {"request", {{"host", "first.test"}, {"count", 1}}}});
  queue({{"type", "trace"}, {"request", {{"host", "second.test"}}}});
  queue({{"id", 17}, {"type", "ping"}, {"request", {{"host", "a b"}}}});
  startAgent();

  const Json results = waitForResults(3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["id"], 1);
  EXPECT_EQ(results[1]["id"], 2);
  EXPECT_EQ(results[2]["id"], 17);
  EXPECT_EQ(results[2]["body"], R"({"id":17,"ok":false,"result":{"error":"invalid host"}})");

  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["result"],
            Json::parse(R"({"host":"first.test","sent":1,"received":1,"loss":0,"times":[1.25],)"
                        R"("min":1.25,"avg":1.25,"max":1.25})"));
  EXPECT_EQ(results[1]["ok"], true);
  EXPECT_EQ(results[1]["result"],
            Json::parse(R"({"host":"second.test","raw":" 1  192.0.2.1  0.512 ms\n","hops":[]})"));

  const std::vector<ToolRun> pings = runsFor("first.test");
  const std::vector<ToolRun> traces = runsFor("second.test");
  ASSERT_EQ(pings.size(), 1u);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].line, "traceroute -n -m 16 -w 1 second.test");
  // The trace started only once the ping's result had reached the cloud.
  EXPECT_LT(pings[0].startedAt, results[0]["received_at"].get<double>());
  EXPECT_GT(traces[0].startedAt, results[0]["received_at"].get<double>());
  EXPECT_TRUE(runsFor("a b").empty());
}

TEST_F(JobsRoundTrip, AFailedResultPostDoesNotStopTheNextJob) {
  Status armed = cloud_.control("/devcloud/failures",
                                {{"endpoint", "agent/jobs/result"}, {"status", 500}, {"count", 1}});
  ASSERT_TRUE(armed.ok()) << armed.message();
  queue({{"type", "ping"}, {"request", {{"host", "first.test"}, {"count", 1}}}});
  queue({{"type", "ping"}, {"request", {{"host", "second.test"}, {"count", 1}}}});
  startAgent();

  const Json results = waitForResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], 2);
  const Json state = device();
  EXPECT_EQ(state["calls"]["agent/jobs/result"], 2);
  EXPECT_EQ(state["sent_jobs"].size(), 1u);  // the first result was lost, not posted again
  EXPECT_EQ(state["sent_jobs"][0]["id"], 1);
  EXPECT_EQ(runsFor("first.test").size(), 1u);
  EXPECT_EQ(runsFor("second.test").size(), 1u);
}

TEST_F(JobsRoundTrip, EmptyPollsPostNothing) {
  // A reply of {} first, then the cloud's own {"jobs":[]}; a third poll shows that neither left a
  // post behind.
  Status armed =
      cloud_.control("/devcloud/failures",
                     {{"endpoint", "agent/jobs"}, {"status", 200}, {"count", 1}, {"body", "{}"}});
  ASSERT_TRUE(armed.ok()) << armed.message();
  startAgent();

  ASSERT_TRUE(waitFor([&] { return device()["calls"].value("agent/jobs", 0) >= 3; }, kJobWait));
  EXPECT_EQ(device()["calls"].value("agent/jobs/result", 0), 0);

  // The agent does post once there is something to post.
  queue({{"type", "PING"}});
  const Json results = waitForResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["body"], R"({"id":1,"ok":false,"result":{"error":"unsupported job type"}})");
}

}  // namespace
}  // namespace quillon::testing
