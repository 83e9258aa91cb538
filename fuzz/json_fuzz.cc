// The JSON readers on any cloud reply or request body. A text that parses whole also parses as a
// first value, encodes with <, >, &, U+2028 and U+2029 escaped, and the encoding parses back to
// the same value; findField prefers the exact key and otherwise matches without regard to ASCII
// case; readField fills a field exactly when the member's type fits and leaves it alone otherwise.
// Any bytes put into a text value encode to JSON that parses, and back to the same text when they
// are valid UTF-8.
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "check.h"
#include "platform/json.h"

namespace {

using quillon::Json;

void checkEncoding(const Json& value) {
  const std::string text = quillon::encodeJSON(value);
  FUZZ_CHECK(text.find_first_of("<>&\n") == std::string::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string::npos);
  const auto back = quillon::parseJSON(text);
  FUZZ_CHECK(back.ok() && *back == value);
  // Whatever follows the first value is not read.
  const auto first = quillon::parseFirstJSON(text + " ]x");
  FUZZ_CHECK(first.ok() && *first == value);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper(std::string(a)) == upper(std::string(b));
}

void checkFields(const Json& object) {
  for (const auto& [key, member] : object.items()) {
    const Json* found = quillon::findField(object, key);
    FUZZ_CHECK(found == &member);

    const std::string folded = upper(key);
    const Json* loose = quillon::findField(object, folded);
    FUZZ_CHECK(loose != nullptr);
    if (!object.contains(folded)) {
      bool some = false;
      for (const auto& [other, value] : object.items()) {
        if (&value == loose) some = equalsIgnoringCase(other, folded);
      }
      FUZZ_CHECK(some);
    }

    const bool absent = member.is_null();
    std::string text = "unchanged";
    const bool textOk = quillon::readField(object, key, text).ok();
    FUZZ_CHECK(textOk == (absent || member.is_string()));
    FUZZ_CHECK(text == (member.is_string() ? member.get<std::string>() : "unchanged"));

    int64_t integer = 7;
    const bool fits = member.is_number_integer() &&
                      (!member.is_number_unsigned() ||
                       member.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
    FUZZ_CHECK(quillon::readField(object, key, integer).ok() == (absent || fits));
    FUZZ_CHECK(integer == (fits ? member.get<int64_t>() : 7));

    double number = 0.5;
    FUZZ_CHECK(quillon::readField(object, key, number).ok() == (absent || member.is_number()));
    if (member.is_number()) FUZZ_CHECK(number == member.get<double>());
    if (!member.is_number()) FUZZ_CHECK(number == 0.5);

    bool flag = true;
    FUZZ_CHECK(quillon::readField(object, key, flag).ok() == (absent || member.is_boolean()));
    FUZZ_CHECK(flag == (member.is_boolean() ? member.get<bool>() : true));

    Json nested = "unchanged";
    FUZZ_CHECK(quillon::readObjectField(object, key, nested).ok() ==
               (absent || member.is_object()));
    FUZZ_CHECK(nested == (member.is_object() ? member : Json("unchanged")));
  }
  const Json* none = quillon::findField(object, "\x01");
  FUZZ_CHECK(none == (object.contains("\x01") ? &object["\x01"] : nullptr));
}

void walk(const Json& value, int depth) {
  if (depth > 64) return;
  if (value.is_object()) {
    checkFields(value);
    for (const auto& [key, member] : value.items()) walk(member, depth + 1);
  } else if (value.is_array()) {
    FUZZ_CHECK(quillon::findField(value, "0") == nullptr);
    for (const Json& member : value) walk(member, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::string_view text = fuzz::asText(data, size);

  const Result<Json> whole = parseJSON(text);
  const Result<Json> first = parseFirstJSON(text);
  if (whole.ok()) {
    FUZZ_CHECK(first.ok() && *first == *whole);
    checkEncoding(*whole);
    walk(*whole, 0);
  } else {
    FUZZ_CHECK(whole.message().starts_with("json: "));
  }
  if (first.ok()) {
    checkEncoding(*first);
  } else {
    FUZZ_CHECK(first.message().starts_with("json: "));
  }

  // The raw bytes as a text value, as a handler would put an upstream's text into a reply.
  const Json asText = std::string(text);
  const Result<Json> back = parseJSON(encodeJSON(asText));
  FUZZ_CHECK(back.ok() && back->is_string());
  bool validUtf8 = true;
  try {
    (void)asText.dump();
  } catch (const Json::exception&) {
    validUtf8 = false;
  }
  if (validUtf8) FUZZ_CHECK(*back == asText);
  return 0;
}
