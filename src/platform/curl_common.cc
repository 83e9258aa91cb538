#include "platform/curl_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/no_destructor.h"
#include "platform/text.h"

namespace quillon {
namespace {

// At most this many kept handles of each kind.
constexpr size_t kIdleHandles = 4;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

void startShare(Share& share, std::initializer_list<curl_lock_data> kinds) {
  share.handle = curl_share_init();
  curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share);
  for (curl_lock_data kind : kinds) curl_share_setopt(share.handle, CURLSHOPT_SHARE, kind);
}

// The newest handle of `kept`, or null when it has none.
template <typename Handle>
Handle* takeNewest(std::vector<Handle*>& kept) {
  if (kept.empty()) return nullptr;
  Handle* handle = kept.back();
  kept.pop_back();
  return handle;
}

// Adds `handle` to `kept` while there is room; false when it is full.
template <typename Handle>
bool keepWithRoom(std::vector<Handle*>& kept, Handle* handle) {
  if (kept.size() >= kIdleHandles) return false;
  kept.push_back(handle);
  return true;
}

// A line break in a value would let it smuggle in further headers or a second request.
bool isHeaderValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return std::string(text) + " port " + std::to_string(port);
}

}  // namespace

ClientState& clientState() {
  static NoDestructor<ClientState> state;
  return *state;
}

ClientState& startedClient() {
  ClientState& state = clientState();
  std::call_once(state.started, [&state] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    startShare(state.calls,
               {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION});
    startShare(state.streams, {CURL_LOCK_DATA_SSL_SESSION});
  });
  return state;
}

std::string trustFile() {
  Trust& trust = clientState().trust;
  MutexLock lock(trust.lock);
  return trust.file;
}

// Only a bundle file, no certificate directory: libcurl caches a store only when it comes from a
// file alone (the system's directory holds the same certificates as its bundle).
void applyTrust(CURL* easy, const std::string& file) {
  if (!file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

CURL* takeIdleEasy() {
  IdleHandles& idle = clientState().idle;
  MutexLock lock(idle.lock);
  return takeNewest(idle.easy);
}

CURLM* takeIdleMulti() {
  IdleHandles& idle = clientState().idle;
  MutexLock lock(idle.lock);
  return takeNewest(idle.multi);
}

bool keepIdleEasy(CURL* handle) {
  IdleHandles& idle = clientState().idle;
  MutexLock lock(idle.lock);
  return keepWithRoom(idle.easy, handle);
}

bool keepIdleMulti(CURLM* handle) {
  IdleHandles& idle = clientState().idle;
  MutexLock lock(idle.lock);
  return keepWithRoom(idle.multi, handle);
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

std::string curlError(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  std::string_view detail = trimAsciiSpace(errbuf);
  if (!detail.empty()) text += ": " + std::string(detail);
  return text;
}

std::string infoText(CURL* easy, CURLINFO what) {
  char* text = nullptr;
  if (curl_easy_getinfo(easy, what, &text) != CURLE_OK || text == nullptr) return {};
  return text;
}

long responseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && gate->check != nullptr && *gate->check &&
      !(*gate->check)(&address->addr, address->addrlen)) {
    if (gate->refused.empty()) gate->refused = addressText(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool HeaderCollector::add(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
    complete = false;
    return false;
  }
  if (complete) return false;
  if (line.empty()) {
    complete = true;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!headers.empty()) headers.back().second += " " + std::string(trimAsciiSpace(line));
    return false;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  headers.emplace_back(std::string(trimAsciiSpace(line.substr(0, colon))),
                       std::string(trimAsciiSpace(line.substr(colon + 1))));
  return false;
}

Result<Slist> headerList(const HttpHeaders& headers, bool clearContentType) {
  Slist list;
  auto append = [&list](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list) list.reset(head);
    return true;
  };
  bool contentType = false;
  for (const auto& [name, value] : headers) {
    if (!isToken(name) || !isHeaderValue(value)) {
      return Status::error("request header " + std::string(isToken(name) ? name : "name") +
                           ": invalid characters");
    }
    contentType = contentType || equalsIgnoreCase(name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return Status::error("request headers: out of memory");
    }
  }
  // Without this libcurl labels every body as a form.
  if (clearContentType && !contentType && !append("Content-Type:")) {
    return Status::error("request headers: out of memory");
  }
  if (!append("Expect:")) return Status::error("request headers: out of memory");
  return list;
}

}  // namespace quillon
