// For tests only: a private recordings directory.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "process/paths.h"
#include "support/files.h"

namespace quillon {

inline constexpr char kTestPublicLabel[] = "Music/Quillon";

// Points HOME and the data directory at a fresh temporary directory and sets the agent's paths
// there, once per test program; returns the recordings directory.
inline const std::string& useTestRecordingsDir() {
  static const std::string dir = [] {
    static const testing::TempDir root;
    setenv("HOME", root.path.c_str(), 1);
    setenv("QUILLON_APP_DATA", root.path.c_str(), 1);
    setenv("QUILLON_PUBLIC_RECORDINGS_LABEL", kTestPublicLabel, 1);
    unsetenv("QUILLON_ANDROID_APP");
    unsetenv("QUILLON_EXTERNAL_DATA");
    if (!initPaths().ok()) std::abort();
    return recordingsDir();
  }();
  return dir;
}

}  // namespace quillon
