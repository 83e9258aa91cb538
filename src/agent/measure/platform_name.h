// The operating system's display name that telemetry carries.
#pragma once

#include <string>

namespace quillon {

// "Android" on the android platform; else PRETTY_NAME of /etc/os-release without its enclosing
// double quotes; "Linux" when the file cannot be read or has no such line.
std::string platformName();

// The same, reading the os-release file at `path`.
std::string platformName(const std::string& osReleasePath);

}  // namespace quillon
