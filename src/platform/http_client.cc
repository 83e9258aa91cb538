#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/curl_common.h"
#include "platform/curl_loader.h"
#include "platform/curl_stream.h"
#include "platform/http_connection.h"
#include "platform/proxy.h"
#include "platform/text.h"

namespace quillon {
namespace {

constexpr long kMaxRedirects = 10;
// libcurl's upload buffer for a repeated body (64 KiB by default): such bodies are large, and
// fewer, larger writes keep a fast line full at less CPU.
constexpr long kRepeatedBodyBuffer = 1024 * 1024;

// An easy handle for one call: a kept one, reset to the defaults, or a new one. Back to the kept
// ones when the call ends, while there is room.
class PooledEasy {
 public:
  PooledEasy() : handle_(takeIdleEasy()) {
    if (handle_ != nullptr) {
      curl_easy_reset(handle_);
    } else {
      handle_ = curl_easy_init();
    }
  }
  ~PooledEasy() {
    if (handle_ != nullptr && !keepIdleEasy(handle_)) curl_easy_cleanup(handle_);
  }
  PooledEasy(const PooledEasy&) = delete;
  PooledEasy& operator=(const PooledEasy&) = delete;

  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

struct CallState {
  const HttpCall* call = nullptr;
  HttpReply reply;
  HeaderCollector headers;
  bool capped = false;        // the body reached maxBody and the transfer was stopped on purpose
  bool replyStarted = false;  // of the current request
  uint64_t repeatedSent = 0;  // bytes of a repeated body handed to libcurl
};

// Called before each request of the call goes out, on a new or a reused connection.
int onCallPrereq(void* user, char*, char*, int, int) {
  auto* state = static_cast<CallState*>(user);
  state->reply.timing = HttpTiming();
  state->reply.timing.requestSent = std::chrono::steady_clock::now();
  state->replyStarted = false;
  return CURL_PREREQFUNC_OK;
}

size_t onCallHeader(char* data, size_t, size_t length, void* user) {
  auto* state = static_cast<CallState*>(user);
  if (!state->replyStarted) {
    state->replyStarted = true;
    state->reply.timing.replyStarted = std::chrono::steady_clock::now();
  }
  state->headers.add(std::string_view(data, length));
  return length;
}

size_t onCallRead(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  const std::string& block = *state->call->repeatedBlock;
  const uint64_t left = state->call->repeatedBodyBytes - state->repeatedSent;
  size_t room = static_cast<size_t>(std::min<uint64_t>(size * count, left));
  size_t written = 0;
  while (written < room) {
    const size_t offset = static_cast<size_t>((state->repeatedSent + written) % block.size());
    const size_t take = std::min(room - written, block.size() - offset);
    std::memcpy(buffer + written, block.data() + offset, take);
    written += take;
  }
  state->repeatedSent += written;
  return written;
}

// libcurl rewinds the body for a redirect or a retried request on a reused connection.
int onCallSeek(void* user, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<CallState*>(user)->repeatedSent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t onCallBody(char* data, size_t, size_t length, void* user) {
  auto* state = static_cast<CallState*>(user);
  HttpTiming& timing = state->reply.timing;
  timing.bodyEnded = std::chrono::steady_clock::now();
  if (state->reply.bodyBytes == 0) {
    timing.bodyStarted = timing.bodyEnded;
    timing.firstBodyBytes = length;
  }
  uint64_t room = state->call->maxBody - state->reply.bodyBytes;
  size_t take = static_cast<size_t>(std::min<uint64_t>(length, room));
  if (state->call->keepBody) state->reply.body.append(data, take);
  state->reply.bodyBytes += take;
  if (take < length) {
    state->capped = true;
    return take;  // less than offered: libcurl ends the transfer
  }
  return length;
}

bool methodSendsEmptyBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

void setHttpTrustFile(const std::string& path) {
  ClientState& state = clientState();
  {
    MutexLock lock(state.trust.lock);
    state.trust.file = path;
  }
  // The idle handles hold the store they parsed from the old file.
  IdleHandles& idle = state.idle;
  MutexLock lock(idle.lock);
  for (CURL* handle : idle.easy) curl_easy_cleanup(handle);
  idle.easy.clear();
  for (CURLM* multi : idle.multi) curl_multi_cleanup(multi);
  idle.multi.clear();
}

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

namespace {

// One request of a call: redirects followed by libcurl when `follow`, else the redirect is the
// reply, with its target in redirectUrl. On `own` (its connection kept apart) when not null, else
// on a pooled handle over the shared connections.
Result<HttpReply> performCall(const HttpCall& call, bool follow, CURL* own = nullptr) {
  const ClientState& shared = startedClient();
  if (!isToken(call.method)) return Status::error("HTTP method \"" + call.method + "\": invalid");
  if (call.url.find('\0') != std::string::npos) {
    return Status::error(curl_easy_strerror(CURLE_URL_MALFORMAT));
  }
  if (call.repeatedBlock != nullptr && call.repeatedBlock->empty() && call.repeatedBodyBytes > 0) {
    return Status::error("HTTP call: empty block for a repeated body");
  }
  bool repeated = call.repeatedBlock != nullptr;
  bool sendsBody = repeated || call.body.has_value() || methodSendsEmptyBody(call.method);
  Result<Slist> list = headerList(call.headers, sendsBody);
  if (!list.ok()) return list.status();

  std::optional<PooledEasy> pooled;
  CURL* handle = own;
  if (handle != nullptr) {
    // Keeps the handle's live connection, which is the point of it.
    curl_easy_reset(handle);
  } else {
    pooled.emplace();
    handle = pooled->get();
  }
  if (handle == nullptr) return Status::error("HTTP call: out of memory");
  char errbuf[CURL_ERROR_SIZE] = "";
  CallState state;
  state.call = &call;
  SocketGate gate;
  std::string noProxy = noProxyList();
  const std::string trusted = trustFile();
  const std::string_view body = call.body ? std::string_view(*call.body) : std::string_view("");

  if (own == nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, shared.calls.handle);
  curl_easy_setopt(handle, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  // Connections are shared between threads; libcurl multiplexes HTTP/2 only within one handle.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  applyTrust(handle, trusted);
  if (call.timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list->get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &gate);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onCallHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onCallBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onCallPrereq);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &state);
  if (call.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    // POST through CURLOPT_POST, so a 303 (and 301/302) turns it into a GET as browsers do.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    if (repeated) {
      curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kRepeatedBodyBuffer);
      curl_easy_setopt(handle, CURLOPT_READFUNCTION, onCallRead);
      curl_easy_setopt(handle, CURLOPT_READDATA, &state);
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, onCallSeek);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, &state);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(call.repeatedBodyBytes));
    } else {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (call.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && state.capped)) {
    return Status::error(curlError(code, errbuf));
  }
  state.reply.status = responseCode(handle);
  state.reply.headers = std::move(state.headers.headers);
  state.reply.finalUrl = infoText(handle, CURLINFO_EFFECTIVE_URL);
  if (!follow && isFollowedRedirect(state.reply.status)) {
    state.reply.redirectUrl = infoText(handle, CURLINFO_REDIRECT_URL);
  }
  return std::move(state.reply);
}

bool sameOrigin(const std::string& from, const std::string& to) {
  Result<Url> a = Url::parse(from);
  Result<Url> b = Url::parse(to);
  return a.ok() && b.ok() && !a->origin().empty() && a->origin() == b->origin();
}

// The request that follows a redirect, as libcurl would make it: 303 turns any method but HEAD
// into a GET, 301 and 302 turn a POST into one; a GET made so carries no body.
void redirectTo(HttpCall& hop, long status, const std::string& target) {
  hop.url = target;
  const bool toGet = (status == 303 && hop.method != "HEAD") ||
                     ((status == 301 || status == 302) && hop.method == "POST");
  if (!toGet) return;
  hop.method = "GET";
  hop.body.reset();
  hop.repeatedBlock = nullptr;
  hop.repeatedBodyBytes = 0;
  std::erase_if(hop.headers,
                [](const auto& header) { return equalsIgnoreCase(header.first, "Content-Type"); });
}

}  // namespace

Result<HttpReply> httpCall(const HttpCall& call) {
  if (Status loaded = loadCurl(); !loaded.ok()) return loaded;
  if (!call.followRedirects || !call.sameOriginRedirects) {
    return performCall(call, call.followRedirects);
  }
  // Followed here one by one: libcurl would connect to any target before anything could refuse it.
  const auto deadline = std::chrono::steady_clock::now() + call.timeout;
  HttpCall hop = call;
  for (long redirects = 0;; ++redirects) {
    Result<HttpReply> reply = performCall(hop, false);
    if (!reply.ok() || reply->redirectUrl.empty()) return reply;
    if (!sameOrigin(hop.url, reply->redirectUrl)) return reply;
    if (redirects == kMaxRedirects) {
      return Status::error(fmt::format("{}: Maximum ({}) redirects followed",
                                       curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS),
                                       kMaxRedirects));
    }
    redirectTo(hop, reply->status, reply->redirectUrl);
    if (call.timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      hop.timeout = left;
    }
  }
}

HttpOwnConnection::~HttpOwnConnection() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpReply> httpCallOn(HttpOwnConnection& connection, const HttpCall& call) {
  if (Status loaded = loadCurl(); !loaded.ok()) return loaded;
  startedClient();
  if (connection.handle_ == nullptr) connection.handle_ = curl_easy_init();
  if (connection.handle_ == nullptr) return Status::error("HTTP call: out of memory");
  return performCall(call, call.followRedirects && !call.sameOriginRedirects,
                     static_cast<CURL*>(connection.handle_));
}

Result<std::unique_ptr<HttpStream>> HttpStream::open(const HttpStreamOptions& options) {
  if (Status loaded = loadCurl(); !loaded.ok()) return loaded;
  startedClient();
  return openCurlStream(options);
}

}  // namespace quillon
