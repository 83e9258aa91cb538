// The query and form parser on any request target or form body: every non-empty field gives one
// pair, the first value wins, and escaping then parsing gives back the same pairs.
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "platform/url.h"

namespace {

bool hexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Only unreserved bytes, "+" and %XX with upper-case hex digits.
bool wellEscaped(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (unreserved(text[i]) || text[i] == '+') continue;
    if (text[i] != '%' || i + 2 >= text.size() || !hexUpper(text[i + 1]) ||
        !hexUpper(text[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

size_t nonEmptyFields(std::string_view raw) {
  size_t count = 0;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::string_view raw = fuzz::asText(data, size);

  const std::vector<std::pair<std::string, std::string>> pairs = parseQuery(raw);
  FUZZ_CHECK(pairs.size() == nonEmptyFields(raw));
  for (const auto& [key, value] : pairs) {
    std::string first;
    for (const auto& [k, v] : pairs) {
      if (k == key) {
        first = v;
        break;
      }
    }
    FUZZ_CHECK(queryValue(raw, key) == first);
  }

  std::string rebuilt;
  for (const auto& [key, value] : pairs) {
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += queryEscape(key) + "=" + queryEscape(value);
  }
  FUZZ_CHECK(parseQuery(rebuilt) == pairs);

  const std::string escaped = queryEscape(raw);
  FUZZ_CHECK(wellEscaped(escaped));
  FUZZ_CHECK(queryUnescape(escaped) == raw);
  return 0;
}
