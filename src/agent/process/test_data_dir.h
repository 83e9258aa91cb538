// For tests only: a private data directory, so a test never reads or writes the user's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "process/config.h"
#include "process/paths.h"
#include "support/env.h"
#include "support/files.h"

namespace quillon::testing {

// A fresh temporary directory with the agent's paths inside it: QUILLON_APP_DATA is
// appData() and HOME is home() (so the recordings are home() + "/Quillon/recordings"), the
// Android switch and the external data directory are unset, and the public recordings label is
// `publicLabel` (unset when nullopt). The paths are set and the configuration loaded there. The
// environment is restored and the directory removed at the end of its scope; the paths and the
// configuration stay as they are.
class TestDataDir {
 public:
  explicit TestDataDir(const std::optional<std::string>& publicLabel = std::nullopt) {
    env_.set("QUILLON_APP_DATA", appData());
    env_.set("HOME", home());
    env_.set("QUILLON_ANDROID_APP", std::nullopt);
    env_.set("QUILLON_EXTERNAL_DATA", std::nullopt);
    env_.set("QUILLON_PUBLIC_RECORDINGS_LABEL", publicLabel);
    if (Status s = initPaths(); !s.ok()) {
      std::fprintf(stderr, "test data directory: %s\n", s.message().c_str());
      std::abort();
    }
    loadConfig();
  }
  TestDataDir(const TestDataDir&) = delete;
  TestDataDir& operator=(const TestDataDir&) = delete;

  const std::string& path() const { return dir_.path; }
  std::string appData() const { return dir_.path + "/appdata"; }
  std::string home() const { return dir_.path + "/home"; }

 private:
  TempDir dir_;  // first: the environment below points into it
  ScopedEnv env_;
};

// One TestDataDir for the whole test program, made at the first call: for suites whose
// process-wide state (the configuration, the paths) must not change from test to test.
inline const TestDataDir& programDataDir() {
  static const TestDataDir dir;
  return dir;
}

}  // namespace quillon::testing
