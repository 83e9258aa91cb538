#include "radio/opener.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/text.h"
#include "platform/url.h"
#include "process/identity.h"
#include "radio/guard.h"

namespace quillon {

namespace {

// Radio requests name themselves with this product token followed by the version.
constexpr char kRadioUserAgentProduct[] = "Quillon/";
// Characters around an ASX href value, and those that end it.
constexpr std::string_view kHrefTrim = " \t\"'/>";
constexpr std::string_view kHrefEnd = "\"'< >";

std::string_view trimChars(std::string_view text, std::string_view chars) {
  size_t start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(start, end - start + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool absoluteHttp(std::string_view text) {
  return startsWith(text, "http://") || startsWith(text, "https://");
}

// PLS lines that are no entries ("Title1=...", "NumberOfEntries=2", "Version=2") would otherwise
// resolve as relative addresses beneath the playlist and end the search.
bool plsKeyLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return false;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == '=';
}

bool sectionHeader(std::string_view line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

bool playlistReply(const HttpStream& stream) {
  std::string type = asciiLower(headerValue(stream.headers(), "Content-Type"));
  type = type.substr(0, type.find(';'));
  for (std::string_view marker : {"mpegurl", "scpls", "asx", "playlist"}) {
    if (type.find(marker) != std::string::npos) return true;
  }
  Result<Url> final = Url::parse(stream.finalUrl());
  if (!final.ok()) return false;
  std::string path = asciiLower(final->path());
  for (std::string_view suffix : {".m3u", ".m3u8", ".pls", ".asx"}) {
    if (endsWith(path, suffix)) return true;
  }
  return false;
}

Result<std::string> readPlaylist(HttpStream& stream) {
  std::string data(kPlaylistMaxBytes, '\0');
  size_t filled = 0;
  while (filled < data.size()) {
    Result<size_t> n = stream.read(data.data() + filled, data.size() - filled);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    filled += *n;
  }
  data.resize(filled);
  return data;
}

}  // namespace

StreamClient newStreamClient() {
  StreamClient client;
  client.redirectCheck = [](const std::string& target, int requests) -> std::optional<std::string> {
    if (requests > kStreamMaxRedirects) return "too many redirects";
    if (!safeRadioURL(target)) return "unsafe redirect";
    return std::nullopt;
  };
  client.addressCheck = publicSocketAddress;
  return client;
}

std::string radioUserAgent() { return std::string(kRadioUserAgentProduct) + kVersion; }

HttpStreamOptions streamRequest(const StreamClient& client, const std::string& url,
                                const Url& parsed, std::function<bool()> abort) {
  HttpStreamOptions options;
  options.url = url;
  options.parsedUrl = &parsed;
  options.headers = {
      {"User-Agent", radioUserAgent()}, {"Icy-MetaData", "0"}, {"Accept", "audio/*,*/*;q=0.8"}};
  options.connectTimeout = client.connectTimeout;
  options.headerTimeout = client.headerTimeout;
  options.tcpKeepAliveSeconds = client.tcpKeepAliveSeconds;
  options.maxRedirects = kStreamMaxRedirects;
  options.redirectCheck = client.redirectCheck;
  options.addressCheck = client.addressCheck;
  options.abort = std::move(abort);
  return options;
}

const StreamClient& streamClient() {
  // Never destroyed: detached relay threads may still open streams while the process exits.
  static const NoDestructor<StreamClient> client(newStreamClient());
  return *client;
}

Result<std::unique_ptr<HttpStream>> openRadioStream(std::string_view url, int limit,
                                                    std::function<bool()> abort) {
  const StreamClient& client = streamClient();
  std::string address(url);
  for (int level = 0;; ++level) {
    if (level > limit) return Status::error("playlist nesting too deep");
    // The guard judges the very parse that the request then uses.
    const std::string trimmed = trimSpace(address);
    Result<Url> parsed = Url::parse(trimmed);
    if (!parsed.ok() || !safeRadioURL(*parsed)) return Status::error("unsafe radio URL");
    if (trimmed.size() != address.size()) {
      return Status::error("parse URL: white space around \"" + trimmed + "\"");
    }

    Result<std::unique_ptr<HttpStream>> stream =
        HttpStream::open(streamRequest(client, address, *parsed, abort));
    if (!stream.ok()) return stream.status();
    HttpStream& reply = **stream;
    if (reply.status() < 200 || reply.status() > 299) {
      return Status::error(fmt::format("upstream HTTP {}", reply.status()));
    }
    if (!playlistReply(reply)) return stream;

    Result<std::string> data = readPlaylist(reply);
    if (!data.ok()) return data.status();
    std::string next = parsePlaylist(*data, reply.finalUrl());
    if (next.empty()) return Status::error("playlist has no playable URL");
    address = std::move(next);
  }
}

std::string parsePlaylist(std::string_view data, std::string_view base) {
  std::string text(data);
  std::replace(text.begin(), text.end(), '\r', '\n');
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;

    std::string entry;
    std::string_view candidate = line;
    size_t equals = line.find('=');
    if (equals != std::string_view::npos && startsWith(asciiLower(line), "file")) {
      entry = trimSpace(candidate.substr(equals + 1));
      candidate = entry;
    } else if (sectionHeader(line) || plsKeyLine(line)) {
      continue;
    }

    size_t href = asciiLower(candidate).find("href=");
    if (href != std::string::npos) {
      candidate = trimChars(candidate.substr(href + 5), kHrefTrim);
      size_t cut = candidate.find_first_of(kHrefEnd, 1);
      if (cut != std::string_view::npos) candidate = candidate.substr(0, cut);
    } else if (!candidate.empty() && candidate.front() == '<') {
      continue;  // an ASX tag that is no entry
    }
    // An empty entry would resolve to the playlist itself.
    if (candidate.empty()) continue;

    if (absoluteHttp(candidate)) return std::string(candidate);
    Result<std::string> resolved = resolveReference(base, candidate);
    if (resolved.ok() && absoluteHttp(*resolved)) return *resolved;
  }
  return {};
}

}  // namespace quillon
