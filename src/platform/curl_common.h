// What httpCall and HttpStream share on libcurl: the client's process-wide state (the shares, the
// trust file, the kept handles) and the plumbing of a request (headers, the socket gate, reply
// headers, error texts). Internal to platform.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/mutex.h"
#include "platform/result.h"

namespace quillon {

inline constexpr char kProtocols[] = "http,https";

// A CURLSH and one mutex per kind of data libcurl locks in it. libcurl takes and lets go of them
// through callbacks, so they stay plain mutexes.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

struct Trust {
  Mutex lock;
  std::string file QUILLON_GUARDED_BY(lock);  // empty: the system's roots
};

// Easy handles of finished calls and multi handles of closed streams, each with the trust store
// it cached. libcurl caches the store it parsed for a TLS connection in the (multi) handle, so a
// call or stream on a kept handle opens a new connection without parsing the CA bundle again
// (tens of milliseconds of CPU for the system's roots).
struct IdleHandles {
  Mutex lock;
  std::vector<CURL*> easy QUILLON_GUARDED_BY(lock);
  std::vector<CURLM*> multi QUILLON_GUARDED_BY(lock);
};

// The client's process-wide state. Never destroyed: calls may still run on detached threads at
// exit.
struct ClientState {
  std::once_flag started;  // libcurl initialized and the shares made
  Share calls;             // connections, DNS answers and TLS sessions of httpCall
  // TLS sessions only: a stream never reuses a connection it did not open under its own address
  // check.
  Share streams;
  Trust trust;
  IdleHandles idle;
};

// The one ClientState, started or not: the trust file and the kept handles need no libcurl.
ClientState& clientState();
// The one ClientState with libcurl initialized and its shares made. Only after loadCurl()
// succeeded.
ClientState& startedClient();

// The trust file set now; empty: the system's roots.
std::string trustFile();
// Verifies TLS peers against `file`, when one is set, else the system's CA bundle.
void applyTrust(CURL* easy, const std::string& file);

// A kept handle, the newest, or null when none is kept.
CURL* takeIdleEasy();
CURLM* takeIdleMulti();
// Keeps `handle` for a later call or stream while there is room; false when there is none.
bool keepIdleEasy(CURL* handle);
bool keepIdleMulti(CURLM* handle);

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Whether `text` is an RFC 9110 token: what a method or a header name may be made of.
bool isToken(std::string_view text);

// The caller's headers as libcurl wants them, with "Expect:" so a body is sent at once instead of
// after a 100-continue wait, and with "Content-Type:" when `clearContentType` and the caller gave
// none. Error for a name or value that is not a valid header.
Result<Slist> headerList(const HttpHeaders& headers, bool clearContentType);

// "<libcurl's text for code>: <detail from the error buffer>", or the first alone.
std::string curlError(CURLcode code, const char* errbuf);

// A text item of the transfer; empty when libcurl has none.
std::string infoText(CURL* easy, CURLINFO what);
long responseCode(CURL* easy);

// Whether a reply with `status` is a redirect libcurl would follow (given a Location).
bool isFollowedRedirect(long status);

// Opens every socket libcurl connects with (CURLOPT_OPENSOCKETFUNCTION with the gate as its
// data): close-on-exec (we start child processes), and only after the caller's address check,
// when there is one.
struct SocketGate {
  const std::function<bool(const sockaddr*, socklen_t)>* check = nullptr;
  std::string refused;  // the first address the check refused
};
curl_socket_t openSocket(void* gate, curlsocktype purpose, curl_sockaddr* address);

// Collects the header block of the latest reply; later lines of a reply (trailers) are ignored.
struct HeaderCollector {
  HttpHeaders headers;
  bool complete = false;

  // True when `line` ended a header block.
  bool add(std::string_view line);
};

}  // namespace quillon
