// The playlist reader (M3U, PLS, ASX) on bytes from any radio server: it yields nothing or an
// absolute http(s) address, the first entry wins, and line endings and comments do not matter.
#include <string>

#include "check.h"
#include "radio/opener.h"

namespace {

constexpr std::string_view kDefaultBase = "http://radio.example/dir/list.m3u";
constexpr std::string_view kLaterEntry = "http://later.example/after.mp3";

bool absoluteHttp(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  // An optional base address before a NUL; most inputs are the playlist alone.
  std::string_view text = fuzz::asText(data, size);
  std::string_view base = kDefaultBase;
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos && nul < 512) {
    base = text.substr(0, nul);
    text.remove_prefix(nul + 1);
  }

  const std::string entry = parsePlaylist(text, base);
  FUZZ_CHECK(entry.empty() || absoluteHttp(entry));
  FUZZ_CHECK(entry.find_first_of("\r\n") == std::string::npos);

  // Entries after the first playable one are never reached; without one, a later one is taken.
  const std::string more = std::string(text) + "\n" + std::string(kLaterEntry) + "\n";
  FUZZ_CHECK(parsePlaylist(more, base) == (entry.empty() ? std::string(kLaterEntry) : entry));

  FUZZ_CHECK(parsePlaylist(crlf(text), base) == entry);
  FUZZ_CHECK(parsePlaylist("#EXTM3U\n" + std::string(text), base) == entry);
  return 0;
}
