// The ping time reader on any `ping` output: -1 or a finite time of zero or more, found only
// after a marker, the same in any letter case; and a time written after "time=" reads back.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "check.h"
#include "measure/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::string_view output = fuzz::asText(data, size);
  const double time = parsePingTime(output);
  FUZZ_CHECK(time == -1 || (time >= 0 && std::isfinite(time)));

  std::string upper(output);
  std::string lower(output);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (time != -1) {
    FUZZ_CHECK(lower.find("time=") != std::string::npos ||
               lower.find("time<") != std::string::npos);
  }
  FUZZ_CHECK(parsePingTime(upper) == time);

  // A reply line built around a number taken from the input reads back as that number.
  uint32_t micros = 0;
  std::memcpy(&micros, data, std::min(size, sizeof micros));
  char number[32];
  const int length = std::snprintf(number, sizeof number, "%u.%03u", micros / 1000, micros % 1000);
  double expected = 0;
  std::from_chars(number, number + length, expected);
  const std::string reply = "64 bytes from 192.0.2.1: icmp_seq=1 ttl=57 time=" +
                            std::string(number, static_cast<size_t>(length)) + " ms\n";
  FUZZ_CHECK(parsePingTime(reply + std::string(output)) == expected);
  return 0;
}
