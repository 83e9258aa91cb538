// The speed-test interval reader on any text the cloud sends: at least one minute, whole hours
// for an "h" unit, blind to white space around it; "<n>m" and "<n>h" read as n minutes and n
// hours (saturating), and anything that is no whole number of at least 1 reads as 30.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "check.h"
#include "measure/speed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::string text(fuzz::asText(data, size));
  const minutes interval = parseInterval(text);
  FUZZ_CHECK(interval >= minutes(1));
  FUZZ_CHECK(parseInterval(" \t" + text + "\r\n") == interval);

  std::string_view trimmed = text;
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.size() < 2) FUZZ_CHECK(interval == minutes(30));
  const bool inHours = trimmed.size() >= 2 && trimmed.back() == 'h';
  if (inHours && interval != minutes::max()) FUZZ_CHECK(interval.count() % 60 == 0);
  // Either the text's own number or the fallback 30.
  const int64_t units =
      inHours && interval != minutes::max() ? interval.count() / 60 : interval.count();
  if (units != 30 && interval != minutes::max()) {
    FUZZ_CHECK(trimmed.find(std::to_string(units)) != std::string::npos);
  }

  // A number taken from the input, written with each unit.
  int64_t n = 0;
  std::memcpy(&n, data, std::min(size, sizeof n));
  const minutes asMinutes = parseInterval(std::to_string(n) + "m");
  const minutes asHours = parseInterval(std::to_string(n) + "h");
  if (n < 1) {
    FUZZ_CHECK(asMinutes == minutes(30) && asHours == hours(30));
  } else {
    FUZZ_CHECK(asMinutes == minutes(n));
    const int64_t maxHours = minutes::max().count() / 60;
    FUZZ_CHECK(asHours == (n > maxHours ? minutes::max() : minutes(hours(n))));
  }
  return 0;
}
