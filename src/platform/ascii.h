// Small ASCII text helpers for protocol text (header names, environment lists).
#pragma once

#include <strings.h>

#include <string_view>

namespace quillon {

// `text` without leading and trailing spaces, tabs and line breaks.
inline std::string_view trimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Equal but for the case of ASCII letters.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillon
