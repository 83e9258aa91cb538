// Whole small files read at once (counter files, os-release).
#pragma once

#include <optional>
#include <string>

namespace quillon {

// The whole content of the file at `path`; nullopt when it cannot be opened or read.
std::optional<std::string> readTextFile(const std::string& path);

}  // namespace quillon
