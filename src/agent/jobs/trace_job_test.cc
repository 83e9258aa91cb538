/*
 * Runs traceJob against fake shell tools that echo their own arguments, so the expected JSON shows
 * which tool was chosen and how it was called. Where the runner's inputs or an exact output
 * matter, a lambda takes the place of runCommand and no process is started.
 */
#include "jobs/trace_job.h"

#include <gtest/gtest.h>

#include <string>

#include "measure/probes.h"
#include "support/env.h"
#include "support/files.h"

namespace quillon {
namespace {

// PATH holds only a temporary directory of fake tools, so no real tracing tool is ever found.
class TraceJobTest : public ::testing::Test {
 protected:
  // A tool that prints its name and arguments, then `extra` shell commands.
  void tool(const std::string& name, const std::string& extra = "") {
    testing::writeScript(dir_.path + "/" + name, "echo \"" + name + " $*\"\n" + extra + "\n");
  }

  const testing::TempDir dir_;
  // Members are built in declaration order, so dir_ must stay above this one, which reads its
  // path.
  const testing::ScopedEnv path_{"PATH", dir_.path};
};

TEST_F(TraceJobTest, PrefersTraceroute) {
  tool("traceroute");
  tool("tracepath");
  EXPECT_EQ(encodeJSON(traceJob("example.org", runCommand)),
            R"({"hops":[],"host":"example.org","raw":"traceroute -n -m 16 -w 1 example.org\n"})");
}

TEST_F(TraceJobTest, FallsBackToTracepath) {
  // Text on standard error is expected in raw, and exit status 3 does not turn the result into an
  // error.
  tool("tracepath", "echo failing >&2; exit 3");
  EXPECT_EQ(encodeJSON(traceJob("1.1.1.1", runCommand)),
            R"({"hops":[],"host":"1.1.1.1","raw":"tracepath -n 1.1.1.1\nfailing\n"})");
}

TEST_F(TraceJobTest, WithoutAToolRunsNothing) {
  bool ran = false;
  const Json result = traceJob("1.1.1.1", [&ran](auto, const auto&, const auto&) {
    ran = true;
    return std::string();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(encodeJSON(result),
            R"({"error":"traceroute/tracepath unavailable","hops":[],"host":"1.1.1.1"})");
}

TEST_F(TraceJobTest, RunsTheFoundPathUnderFortyFiveSeconds) {
  tool("tracepath");
  std::string program;
  std::chrono::milliseconds timeout{0};
  traceJob("::1", [&](std::chrono::milliseconds t, const std::string& p, const auto&) {
    timeout = t;
    program = p;
    return std::string();
  });
  EXPECT_EQ(program, dir_.path + "/tracepath");
  EXPECT_EQ(timeout, std::chrono::seconds(45));
}

TEST_F(TraceJobTest, OutputIsCutToTwelveThousandCharacters) {
  std::string output;
  // 13000 characters are 1000 over the limit; at two bytes each, a cut at 12000 bytes would keep
  // just 6000 of them.
  for (int i = 0; i < 13000; ++i) output += "é";
  // This script is not executed, but traceJob calls the runner only after finding a tool.
  tool("traceroute");
  const Json result = traceJob("h", [&output](auto, const auto&, const auto&) { return output; });
  const std::string raw = result["raw"];
  EXPECT_EQ(raw, output.substr(0, 24000));  // 12000 two-byte characters
}

}  // namespace
}  // namespace quillon
