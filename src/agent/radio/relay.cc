#include "radio/relay.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/origin.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/random.h"
#include "platform/reply.h"
#include "radio/guard.h"
#include "radio/opener.h"
#include "radio/relay_type.h"

namespace quillon {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr size_t kTicketBytes = 24;

struct radioTicket {
  std::string URL;  // the stream address exactly as the browser sent it
  TimePoint Exp;    // valid up to and including this instant
};

// The tickets by text, and their texts in the order issued. Every ticket lives the same time, so
// the oldest is also the first to expire: pruning and dropping take from the front of the order
// and never walk the whole store.
struct TicketStore {
  Mutex lock;  // the ticket lock: guards the store and nothing else
  std::unordered_map<std::string, radioTicket> byText QUILLON_GUARDED_BY(lock);
  // Oldest first; holds exactly the keys of byText.
  std::deque<std::string> issued QUILLON_GUARDED_BY(lock);
};

// Never destroyed: relays may still look up tickets while the process exits.
TicketStore& ticketStore() {
  static NoDestructor<TicketStore> store;
  return *store;
}

// Prunes the expired tickets at the front, makes room within kTicketStoreLimit and adds `ticket`.
void insertTicket(TicketStore& store, std::string ticket, radioTicket record, TimePoint now)
    QUILLON_REQUIRES(store.lock) {
  while (!store.issued.empty() &&
         (store.byText.at(store.issued.front()).Exp < now ||
          store.issued.size() >= kTicketStoreLimit)) {
    store.byText.erase(store.issued.front());
    store.issued.pop_front();
  }
  store.issued.push_back(ticket);
  store.byText.emplace(std::move(ticket), std::move(record));
}

// Relay threads may still ask for the time while the process exits: never destroyed.
std::mutex clockMutex;
std::function<TimePoint()>& clockSlot() {
  static NoDestructor<std::function<TimePoint()>> clock;
  return *clock;
}

TimePoint now() {
  std::function<TimePoint()> clock;
  {
    std::lock_guard lock(clockMutex);
    clock = clockSlot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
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
  std::optional<std::string> url = ticketURL(request.readBodyUpTo(kTicketBodyLimit));
  if (!url || url->size() > kTicketUrlLimit || !safeRadioURL(*url)) {
    writeJSON(response, 400, Json{{"error", "unsafe_stream_url"}});
    return;
  }
  std::string ticket = randomToken(kTicketBytes);
  TimePoint issued = now();
  {
    TicketStore& store = ticketStore();
    MutexLock lock(store.lock);
    insertTicket(store, ticket, radioTicket{*url, issued + kTicketLifetime}, issued);
  }
  writeJSON(response, 200,
            Json{{"ok", true},
                 {"ticket", ticket},
                 {"expires_in", std::chrono::seconds(kTicketLifetime).count()}});
}

void radioStreamHandler(HttpRequest& request, HttpResponse& response) {
  // The body is the station's, served from the bridge's own origin: the browser may play it, but
  // never sniff it into a page or run anything in it.
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Content-Security-Policy", "sandbox; default-src 'none'");
  if (!cors(response, request)) return;
  std::string ticket = request.query("ticket");
  std::optional<radioTicket> found;
  {
    TicketStore& store = ticketStore();
    MutexLock lock(store.lock);
    auto it = store.byText.find(ticket);
    if (it != store.byText.end()) found = it->second;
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
