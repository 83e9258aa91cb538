#include "radio/relay.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/origin.h"
#include "bridge/reply.h"
#include "platform/json.h"
#include "platform/random.h"
#include "platform/url.h"
#include "radio/guard.h"
#include "radio/opener.h"

namespace quillon {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kTicketBytes = 24;

struct radioTicket {
  std::string URL;  // the stream address exactly as the browser sent it
  TimePoint Exp;    // valid up to and including this instant
};

// The ticket lock guards the store and nothing else; it lives as long as the process.
std::mutex ticketLock;
std::unordered_map<std::string, radioTicket>& ticketStore() {
  static auto* store = new std::unordered_map<std::string, radioTicket>();
  return *store;
}

std::mutex clockMutex;
std::function<TimePoint()>& clockSlot() {
  static std::function<TimePoint()> clock;
  return clock;
}

TimePoint now() {
  std::function<TimePoint()> clock;
  {
    std::lock_guard lock(clockMutex);
    clock = clockSlot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The audio type for the browser: the upstream's own when it names audio, else a guess from the
// final address's suffix.
std::string relayContentType(const std::string& upstreamType, const std::string& finalUrl) {
  std::string type = lower(upstreamType.substr(0, upstreamType.find(';')));
  size_t start = type.find_first_not_of(" \t\n\v\f\r");
  size_t end = type.find_last_not_of(" \t\n\v\f\r");
  type = start == std::string::npos ? "" : type.substr(start, end - start + 1);
  if (type.rfind("audio/", 0) == 0 || type == "application/ogg") return type;

  Result<Url> final = Url::parse(finalUrl);
  std::string path = final.ok() ? lower(final->path()) : "";
  if (endsWith(path, ".mp3")) return "audio/mpeg";
  if (endsWith(path, ".aac") || endsWith(path, ".aacp")) return "audio/aac";
  if (endsWith(path, ".ogg") || endsWith(path, ".opus")) return "audio/ogg";
  return "application/octet-stream";
}

std::optional<std::string> ticketURL(const Result<std::string>& body) {
  if (!body.ok()) return std::nullopt;
  Result<Json> value = parseFirstJSON(*body);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const Json* url = findField(*value, "url");
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

}  // namespace

void radioTicketHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  if (request.method() != "POST") {
    response.sendText(405, "method");
    return;
  }
  std::optional<std::string> url = ticketURL(request.readBodyUpTo(kTicketBodyLimit));
  if (!url || !safeRadioURL(*url)) {
    writeJSON(response, 400, Json{{"error", "unsafe_stream_url"}});
    return;
  }
  std::string ticket = randomToken(kTicketBytes);
  TimePoint issued = now();
  {
    std::lock_guard lock(ticketLock);
    auto& store = ticketStore();
    std::erase_if(store, [&](const auto& entry) { return entry.second.Exp < issued; });
    store[ticket] = radioTicket{*url, issued + kTicketLifetime};
  }
  writeJSON(response, 200,
            Json{{"ok", true},
                 {"ticket", ticket},
                 {"expires_in", std::chrono::seconds(kTicketLifetime).count()}});
}

void radioStreamHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  std::string ticket = request.query("ticket");
  std::optional<radioTicket> found;
  {
    std::lock_guard lock(ticketLock);
    auto it = ticketStore().find(ticket);
    if (it != ticketStore().end()) found = it->second;
  }
  if (!found || now() > found->Exp) {
    writeJSON(response, 403, Json{{"error", "expired_ticket"}});
    return;
  }

  // A browser that goes away or a bridge that closes ends the upstream too, even while it is
  // silent: the client polls this at least once a second.
  Result<std::unique_ptr<HttpStream>> upstream = openRadioStream(
      found->URL, kRelayNestingLimit, [&response] { return response.clientGone(); });
  if (!upstream.ok()) {
    writeJSON(response, 502,
              Json{{"error", "stream_unreachable"}, {"message", upstream.message()}});
    return;
  }
  HttpStream& stream = **upstream;
  response.setHeader("Content-Type", relayContentType(headerValue(stream.headers(), "Content-Type"),
                                                      stream.finalUrl()));
  response.setHeader("Cache-Control", "no-cache, no-store");
  response.setHeader("X-Accel-Buffering", "no");

  std::vector<char> buffer(kRelayBufferBytes);
  for (;;) {
    Result<size_t> n = stream.read(buffer.data(), buffer.size());
    if (!n.ok() || *n == 0) break;
    if (!response.writeChunk(std::string_view(buffer.data(), *n))) break;
  }
}

void setTicketClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(clockMutex);
  clockSlot() = std::move(clock);
}

}  // namespace quillon
