/*
 * Picks the first tracing tool found, runs it once through the given runner and wraps the output
 * in JSON.
 */
#include "jobs/trace_job.h"

#include <optional>

#include "platform/process.h"
#include "platform/text.h"

namespace quillon {

Json traceJob(const std::string& host, const CommandRunner& run) {
  std::optional<std::string> program = lookPath("traceroute");
  std::vector<std::string> args = {"-n", "-m", "16", "-w", "1", host};
  if (!program) {
    program = lookPath("tracepath");
    args = {"-n", host};
  }
  if (!program) {
    return {{"host", host}, {"hops", Json::array()}, {"error", "traceroute/tracepath unavailable"}};
  }
  const std::string output = run(kTraceTimeout, *program, args);
  // The cut counts code points, not bytes, so it does not split a multi-byte character.
  return {
      {"host", host}, {"raw", firstCodePoints(output, kMaxTraceChars)}, {"hops", Json::array()}};
}

}  // namespace quillon
