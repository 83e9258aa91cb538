#include "radio/relay_type.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "platform/url.h"

namespace quillon {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kAudioPrefix = "audio/";

// An HTTP token character: letters, digits and !#$%&'*+-.^_`|~.
bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "audio/" and a non-empty token, nothing more: no list of types, no second type after a space.
bool singleAudioType(std::string_view type) {
  if (!type.starts_with(kAudioPrefix)) return false;
  const std::string_view subtype = type.substr(kAudioPrefix.size());
  return !subtype.empty() && std::all_of(subtype.begin(), subtype.end(), tokenChar);
}

}  // namespace

std::string relayContentType(std::string_view upstreamType, std::string_view finalUrl) {
  std::string_view type = upstreamType.substr(0, upstreamType.find(';'));
  const size_t start = type.find_first_not_of(kSpace);
  type = start == std::string_view::npos
             ? std::string_view()
             : type.substr(start, type.find_last_not_of(kSpace) - start + 1);
  const std::string media = asciiLower(type);
  if (singleAudioType(media) || media == "application/ogg") return media;

  Result<Url> final = Url::parse(finalUrl);
  const std::string path = final.ok() ? asciiLower(final->path()) : "";
  if (path.ends_with(".mp3")) return "audio/mpeg";
  if (path.ends_with(".aac") || path.ends_with(".aacp")) return "audio/aac";
  if (path.ends_with(".ogg") || path.ends_with(".opus")) return "audio/ogg";
  return "application/octet-stream";
}

}  // namespace quillon
