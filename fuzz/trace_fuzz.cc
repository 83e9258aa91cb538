// The trace job on any output of the trace tool: `raw` is the output's first 12000 characters,
// never cutting a character in two, and the result always encodes as JSON; the cut keeps the
// longest prefix of at most the limit, counting each byte of a broken sequence as a character.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "check.h"
#include "platform/text.h"
#include "jobs/trace_job.h"

namespace {

// Code points as firstCodePoints counts them: a valid sequence is one, any other byte is one.
size_t sequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                                                 : 1;
  if (length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += sequenceLength(text.substr(i))) ++count;
  return count;
}

}  // namespace

// The job looks for the tool on PATH; an empty executable in a private directory stands in for
// it (the runner below never starts anything).
namespace {
char toolDir[] = "/tmp/quillon-trace-fuzz-XXXXXX";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(toolDir) == nullptr) std::abort();
  static const std::string tool = std::string(toolDir) + "/traceroute";
  FILE* file = std::fopen(tool.c_str(), "w");
  if (file == nullptr) std::abort();
  std::fclose(file);
  chmod(tool.c_str(), 0755);
  setenv("PATH", toolDir, 1);
  std::atexit([] {
    unlink(tool.c_str());
    rmdir(toolDir);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::string output(fuzz::asText(data, size));
  const Json result = traceJob("192.0.2.1", [&](std::chrono::milliseconds, const std::string&,
                                                const std::vector<std::string>& args) {
    FUZZ_CHECK(!args.empty() && args.back() == "192.0.2.1");
    return output;
  });
  FUZZ_CHECK(result["host"] == "192.0.2.1");
  FUZZ_CHECK(result["hops"] == Json::array());
  FUZZ_CHECK(!result.contains("error"));
  const std::string raw = result["raw"].get<std::string>();
  FUZZ_CHECK(output.starts_with(raw));
  const size_t kept = codePoints(raw);
  FUZZ_CHECK(kept <= kMaxTraceChars);
  FUZZ_CHECK(raw.size() == output.size() || kept == kMaxTraceChars);
  // The cut falls on a sequence boundary of the whole output.
  FUZZ_CHECK(codePoints(output) == kept + codePoints(std::string_view(output).substr(raw.size())));
  FUZZ_CHECK(parseJSON(encodeJSON(result)).ok());

  // Small limits, which the job's own limit seldom reaches.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{7}}) {
    const std::string cut = firstCodePoints(output, limit);
    FUZZ_CHECK(output.starts_with(cut));
    FUZZ_CHECK(codePoints(cut) == std::min(limit, codePoints(output)));
  }
  return 0;
}
