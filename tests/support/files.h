// Files for tests: temporary directories, whole-file reads and writes, fake programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::testing {

// A fresh directory under `base` (the system's temporary directory by default), removed with
// everything in it at the end of its scope. Aborts the test program when it cannot be made.
struct TempDir {
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

// The whole file, byte for byte; empty when it cannot be read.
std::string readFile(const std::string& path);

// The file's lines without their line ends; empty when it cannot be read.
std::vector<std::string> readLines(const std::string& path);

// Writes `text` as the whole file, making missing parent directories; a failure fails the test.
void writeFile(const std::string& path, std::string_view text);

// An executable `#!/bin/sh` script at `path` with `body` after the first line.
void writeScript(const std::string& path, std::string_view body);

// A script that appends its arguments, joined by spaces, as one line to `logPath` and prints
// `output`. Uses shell built-ins only, so it runs whatever PATH holds.
void writeLoggingScript(const std::string& path, const std::string& logPath,
                        std::string_view output = "");

}  // namespace quillon::testing
