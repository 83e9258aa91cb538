// Station search: asks the public radio directory's mirrors one after another, keeps playable
// stations, drops duplicates and ranks them by votes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.h"
#include "platform/result.h"

namespace quillon {

inline constexpr std::chrono::seconds kSearchTimeout{18};  // one directory request, whole
inline constexpr size_t kSearchMaxBody = 2 * 1024 * 1024;
inline constexpr int64_t kDefaultSearchLimit = 40;
inline constexpr int64_t kMaxSearchLimit = 80;

// One station as the directory returns it; a missing key reads as empty text or 0.
struct rbStation {
  std::string Name;
  std::string Tags;
  std::string URL;          // used when URLResolved is blank
  std::string URLResolved;  // preferred stream address
  std::string Country;
  std::string Codec;
  int64_t Bitrate = 0;  // kbit/s
  int64_t Votes = 0;
  std::string StationUUID;
  int64_t HLS = 0;  // 1: an HLS stream
};

// One station as the bridge returns it (JSON keys in field order).
struct RadioStation {
  std::string Name;     // at most 100 code points
  std::string Genre;    // the directory's tags, at most 120 code points
  std::string URL;      // the chosen stream address, at most 1200 code points
  std::string Country;  // at most 80 code points
  std::string Codec;    // as received
  int64_t Bitrate = 0;
  int64_t Votes = 0;
  std::string StationUUID;  // as received
  int64_t HLS = 0;          // always 0
};

// Up to `limit` stations for `query`, most votes first. Error: the last failed directory request's
// transport or decoding error, when no station was found.
Result<std::vector<RadioStation>> radioSearch(const std::string& query, int64_t limit);

// /radio/search?q=&limit=: 200 {"results", "source": "direct-agent"}, or 502 "search_failed" with
// the error's "message" and empty "results".
void radioSearchHandler(HttpRequest& request, HttpResponse& response);

}  // namespace quillon
