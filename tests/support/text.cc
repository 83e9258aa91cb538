#include "support/text.h"

namespace quillon::testing {

size_t countOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

bool isRFC3339Seconds(std::string_view text) {
  return hasShape(text, "9999-99-99T99:99:99Z") || hasShape(text, "9999-99-99T99:99:99+99:99") ||
         hasShape(text, "9999-99-99T99:99:99-99:99");
}

}  // namespace quillon::testing
