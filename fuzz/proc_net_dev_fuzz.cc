// The interface counter reader on any /proc/net/dev text: lines count on their own (the text's
// totals are the sums of its lines' totals), "lo" never counts, a full line of counters adds its
// received and transmitted bytes; rates from two readings are never negative.
#include <chrono>
#include <cmath>
#include <string>

#include "check.h"
#include "measure/probes.h"

namespace {

std::string counterLine(std::string_view name, uint64_t rx, uint64_t tx) {
  return std::string(name) + ": " + std::to_string(rx) + " 1 2 3 4 5 6 7 " + std::to_string(tx) +
         " 9 10\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::string_view text = quillon::fuzz::asText(data, size);
  const ProcIO io = parseProcNetDev(text);
  FUZZ_CHECK(io.ok);

  uint64_t rx = 0;
  uint64_t tx = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const ProcIO line = parseProcNetDev(text.substr(start, end - start));
    rx += line.rx;
    tx += line.tx;
    start = end + 1;
  }
  FUZZ_CHECK(io.rx == rx && io.tx == tx);

  const std::string base = std::string(text) + "\n";
  const ProcIO withLo = parseProcNetDev(base + counterLine("  lo", 1000, 2000));
  FUZZ_CHECK(withLo.rx == io.rx && withLo.tx == io.tx);
  const uint64_t added = static_cast<uint64_t>(size) * 977;
  const ProcIO withEth = parseProcNetDev(base + counterLine("eth9", added, added + 5));
  FUZZ_CHECK(withEth.rx == io.rx + added && withEth.tx == io.tx + added + 5);

  // The first reading is the baseline, the second gives the rates over 20 ms.
  TrafficBaseline baseline;
  const auto now = std::chrono::steady_clock::now();
  const TrafficSample first = nextTrafficSample(baseline, io, now);
  FUZZ_CHECK(first.totalUp == io.tx && first.totalDown == io.rx);
  FUZZ_CHECK(first.rateUp == 0 && first.rateDown == 0);
  const TrafficSample second =
      nextTrafficSample(baseline, withEth, now + std::chrono::milliseconds(20));
  FUZZ_CHECK(second.totalUp == withEth.tx && second.totalDown == withEth.rx);
  FUZZ_CHECK(second.rateUp >= 0 && std::isfinite(second.rateUp));
  FUZZ_CHECK(second.rateDown >= 0 && std::isfinite(second.rateDown));
  if (withEth.rx >= io.rx) FUZZ_CHECK(second.rateDown == static_cast<double>(added) / 0.02);
  FUZZ_CHECK(baseline.tx == withEth.tx && baseline.rx == withEth.rx);
  return 0;
}
