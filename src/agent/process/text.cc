#include "process/text.h"

#include <array>

namespace quillon {
namespace {

// UTF-8 encodings of the Unicode white space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// The length of the white space character at the start (or, with `atEnd`, the end) of `text`;
// 0 when there is none.
size_t spaceLength(std::string_view text, bool atEnd) {
  if (text.empty()) return 0;
  const char c = atEnd ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto matches = [&](std::string_view space) {
    return atEnd ? text.ends_with(space) : text.starts_with(space);
  };
  for (auto space : kWideSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (size_t n = spaceLength(text, false)) text.remove_prefix(n);
  while (size_t n = spaceLength(text, true)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace quillon
