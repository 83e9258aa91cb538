// What the history benchmarks share: a data directory of their own and the records they fill 30
// days with.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "history/store.h"
#include "process/paths.h"

namespace quillon::bench {

// A fresh data directory under /tmp named for `benchmark`, the paths set to it; empty when it
// cannot be made.
inline std::string makeDataDir(const std::string& benchmark) {
  std::string pattern = "/tmp/quillon-bench-" + benchmark + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  ::setenv("QUILLON_APP_DATA", pattern.c_str(), 1);
  ::setenv("HOME", (pattern + "/home").c_str(), 1);
  if (!initPaths().ok()) return {};
  return pattern;
}

// A realistic record at `ts` (plus a fraction of a second), the `i`th: three answering probes,
// the line's echo window, checks, Wi-Fi and traffic; offline now and then.
inline HistoryRecord historyRecord(double ts, int i) {
  HistoryRecord r;
  r.ts = ts + 0.123;
  r.online = i % 500 >= 6;
  if (r.online) {
    r.latency = 12.37 + (i % 17) * 0.91;
    r.loss = i % 13 == 0 ? 33.33 : 0;
    r.probes = {11.83 + (i % 7), 12.41 + (i % 11) * 0.5,
                i % 13 == 0 ? std::nullopt : std::optional(14.2)};
    r.latencyMin = 10.913 + (i % 19) * 0.377;
    r.latencyP95 = *r.latency + 6.71 + (i % 7) * 1.13;
    r.jitter = 0.83 + (i % 11) * 0.29;
    r.dnsOk = true;
    r.dnsMs = 4.12 + (i % 5);
    r.httpOk = true;
    r.httpMs = 38.4 + (i % 23);
  }
  r.signal = 60 + i % 20;
  r.bwUp = 1800 + (i % 97) * 13;
  r.bwDown = 91234 + (i % 89) * 1301;
  r.uploaded = r.online;
  return r;
}

}  // namespace quillon::bench
