#include "radio/search.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "bridge/origin.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/reply.h"
#include "platform/text.h"
#include "platform/url.h"
#include "process/settings.h"
#include "radio/opener.h"

namespace quillon {

namespace {

constexpr char kSearchPath[] =
    "/json/stations/search?hidebroken=false&order=votes&reverse=true&limit=80&";
constexpr std::array<const char*, 2> kSearchFields = {"name", "tag"};
constexpr std::array<std::string_view, 8> kCodecs = {"mp3",  "aac",  "m4a",    "ogg",
                                                     "aac+", "opus", "theora", "vorbis"};
constexpr char kSource[] = "direct-agent";
constexpr size_t kNameChars = 100;
constexpr size_t kGenreChars = 120;
constexpr size_t kURLChars = 1200;
constexpr size_t kCountryChars = 80;

Result<std::vector<rbStation>> decodeStations(const std::string& body) {
  Result<Json> parsed = parseJSON(body);
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_array()) {
    return Status::error(std::string("json: cannot read ") + parsed->type_name() +
                         " into a list of stations");
  }
  std::vector<rbStation> stations;
  for (const Json& item : *parsed) {
    rbStation s;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Status::error(std::string("json: cannot read ") + item.type_name() +
                             " into a station");
      }
      for (Status st :
           {readField(item, "name", s.Name), readField(item, "tags", s.Tags),
            readField(item, "url", s.URL), readField(item, "url_resolved", s.URLResolved),
            readField(item, "country", s.Country), readField(item, "codec", s.Codec),
            readField(item, "bitrate", s.Bitrate), readField(item, "votes", s.Votes),
            readField(item, "stationuuid", s.StationUUID), readField(item, "hls", s.HLS)}) {
        if (!st.ok()) return st;
      }
    }
    stations.push_back(std::move(s));
  }
  return stations;
}

// The station as we return it, or nullopt when it is not playable here or was seen before.
std::optional<RadioStation> filterStation(const rbStation& s,
                                          std::unordered_set<std::string>& seen) {
  std::string address = trimSpace(s.URLResolved);
  if (address.empty()) address = trimSpace(s.URL);
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return std::nullopt;
  if (s.HLS == 1) return std::nullopt;
  if (!s.Codec.empty() &&
      std::find(kCodecs.begin(), kCodecs.end(), asciiLower(s.Codec)) == kCodecs.end()) {
    return std::nullopt;
  }
  std::string key = asciiLower(s.StationUUID);
  if (key.empty()) key = asciiLower(address);
  if (!seen.insert(key).second) return std::nullopt;
  return RadioStation{firstCodePoints(s.Name, kNameChars),
                      firstCodePoints(s.Tags, kGenreChars),
                      firstCodePoints(address, kURLChars),
                      firstCodePoints(s.Country, kCountryChars),
                      s.Codec,
                      s.Bitrate,
                      s.Votes,
                      s.StationUUID,
                      0};
}

OrderedJson stationJSON(const RadioStation& s) {
  OrderedJson out = OrderedJson::object();
  out["name"] = s.Name;
  out["genre"] = s.Genre;
  out["url"] = s.URL;
  out["country"] = s.Country;
  out["codec"] = s.Codec;
  out["bitrate"] = s.Bitrate;
  out["votes"] = s.Votes;
  out["stationuuid"] = s.StationUUID;
  out["hls"] = s.HLS;
  return out;
}

// 1..80 as given; anything else (missing, not a number, out of range) gives the default.
int64_t searchLimit(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return kDefaultSearchLimit;
  }
  return value >= 1 && value <= kMaxSearchLimit ? value : kDefaultSearchLimit;
}

}  // namespace

Result<std::vector<RadioStation>> radioSearch(const std::string& query, int64_t limit) {
  std::vector<RadioStation> results;
  std::unordered_set<std::string> seen;
  std::optional<std::string> lastError;
  for (const std::string& mirror : settings().radioMirrors) {
    for (const char* field : kSearchFields) {
      HttpCall call;
      call.url = mirror + kSearchPath + field + "=" + queryEscape(query);
      call.headers = {{"User-Agent", radioUserAgent()}};
      call.timeout = kSearchTimeout;
      call.maxBody = kSearchMaxBody;
      Result<HttpReply> reply = httpCall(call);
      if (!reply.ok()) {
        lastError = reply.message();
        continue;
      }
      Result<std::vector<rbStation>> stations = decodeStations(reply->body);
      if (!stations.ok()) {
        lastError = stations.message();
        continue;
      }
      for (const rbStation& s : *stations) {
        if (auto station = filterStation(s, seen)) results.push_back(std::move(*station));
      }
    }
    if (static_cast<int64_t>(results.size()) >= limit) break;
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const RadioStation& a, const RadioStation& b) { return a.Votes > b.Votes; });
  if (static_cast<int64_t>(results.size()) > limit) results.resize(static_cast<size_t>(limit));
  if (results.empty() && lastError) return Status::error(*lastError);
  return results;
}

void radioSearchHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  std::string query = trimSpace(request.query("q"));
  int64_t limit = searchLimit(request.query("limit"));
  OrderedJson list = OrderedJson::array();
  if (!query.empty()) {
    Result<std::vector<RadioStation>> found = radioSearch(query, limit);
    if (!found.ok()) {
      // Keys in byte order, as every reply of ours.
      OrderedJson failed = OrderedJson::object();
      failed["error"] = "search_failed";
      failed["message"] = found.message();
      failed["results"] = std::move(list);
      writeJSON(response, 502, failed);
      return;
    }
    for (const RadioStation& s : *found) list.push_back(stationJSON(s));
  }
  OrderedJson reply = OrderedJson::object();
  reply["results"] = std::move(list);
  reply["source"] = kSource;
  writeJSON(response, 200, reply);
}

}  // namespace quillon
