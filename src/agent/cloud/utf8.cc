#include "cloud/utf8.h"

namespace quillon {
namespace {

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

std::string firstCodePoints(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t count = 0; count < limit && pos < text.size(); ++count) {
    pos += sequenceLength(text.substr(pos));
  }
  return std::string(text.substr(0, pos));
}

}  // namespace quillon
