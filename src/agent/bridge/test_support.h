// For tests only: a private data directory for the configuration.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "process/config.h"
#include "process/paths.h"
#include "support/files.h"

namespace quillon {

// Points the data and home directories at a fresh temporary directory and loads the configuration
// there, once per test program; returns that directory.
inline const std::string& useTestDataDir() {
  static const std::string& dir = []() -> const std::string& {
    static const testing::TempDir made;
    setenv("QUILLON_APP_DATA", made.path.c_str(), 1);
    setenv("HOME", made.path.c_str(), 1);
    unsetenv("QUILLON_ANDROID_APP");
    unsetenv("QUILLON_PUBLIC_RECORDINGS_LABEL");
    if (!initPaths().ok()) std::abort();
    loadConfig();
    return made.path;
  }();
  return dir;
}

}  // namespace quillon
