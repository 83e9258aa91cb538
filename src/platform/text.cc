#include "platform/text.h"

#include <strings.h>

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

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the valid sequence at the start of `text`, or 1 when it is not one.
size_t sequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(text[i])) return 1;
  }
  return length;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (size_t n = spaceLength(text, false)) text.remove_prefix(n);
  while (size_t n = spaceLength(text, true)) text.remove_suffix(n);
  return std::string(text);
}

std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string firstCodePoints(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t count = 0; count < limit && pos < text.size(); ++count) {
    pos += sequenceLength(text.substr(pos));
  }
  return std::string(text.substr(0, pos));
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace quillon
