#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "platform/curl_loader.h"
#include "platform/proxy.h"
#include "platform/no_destructor.h"
#include "platform/text.h"

namespace quillon {
namespace {

constexpr long kMaxRedirects = 10;
constexpr char kProtocols[] = "http,https";
// Idle handles kept for later calls and streams. libcurl caches the trust store it parsed for a
// TLS connection in the (multi) handle, so a call or stream on a kept handle opens a new
// connection without parsing the CA bundle again (tens of milliseconds of CPU for the system's
// roots). At most this many of each kind.
constexpr size_t kIdleHandles = 4;
// libcurl's upload buffer for a repeated body (64 KiB by default): such bodies are large, and
// fewer, larger writes keep a fast line full at less CPU.
constexpr long kRepeatedBodyBuffer = 1024 * 1024;
// How long a stream waits for libcurl before it polls its abort flag again.
constexpr std::chrono::milliseconds kAbortPollInterval{250};
constexpr char kAborted[] = "aborted";
constexpr char kUnexpectedUpgrade[] =
    "HTTP stream: unexpected 101 reply (no upgrade was asked for)";
constexpr char kNoFinalReply[] = "HTTP stream: the connection ended before the final reply";

// A CURLSH and one mutex per kind of data libcurl locks in it.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[data].unlock();
}

Share* makeShare(std::initializer_list<curl_lock_data> kinds) {
  auto* share = new Share;
  share->handle = curl_share_init();
  curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share);
  for (curl_lock_data kind : kinds) curl_share_setopt(share->handle, CURLSHOPT_SHARE, kind);
  return share;
}

// Process-wide and never freed: calls may still run on detached threads at exit.
struct Client {
  Share* calls = nullptr;    // connections, DNS answers and TLS sessions of httpCall
  Share* streams = nullptr;  // TLS sessions only: a stream never reuses a connection it did not
                             // open under its own address check
};

const Client& client() {
  static std::once_flag once;
  static NoDestructor<Client> shared;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    shared->calls =
        makeShare({CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION});
    shared->streams = makeShare({CURL_LOCK_DATA_SSL_SESSION});
  });
  return *shared;
}

struct Trust {
  std::mutex lock;
  std::string file;  // guarded by lock; empty: the system's roots
};

Trust& trust() {
  static Trust* const shared = new Trust;  // never freed, like the client
  return *shared;
}

std::string trustFile() {
  Trust& t = trust();
  std::lock_guard guard(t.lock);
  return t.file;
}

// Verifies TLS peers against the trust file, when one is set, else the system's CA bundle. Only
// a bundle file, no certificate directory: libcurl caches a store only when it comes from a file
// alone (the system's directory holds the same certificates as its bundle).
void applyTrust(CURL* easy, const std::string& file) {
  if (!file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

// Easy handles of finished calls and multi handles of closed streams, each with the trust store
// it cached.
struct IdleHandles {
  std::mutex lock;
  std::vector<CURL*> easy;    // guarded by lock
  std::vector<CURLM*> multi;  // guarded by lock
};

IdleHandles& idleHandles() {
  static IdleHandles* const idle = new IdleHandles;  // never freed, like the client
  return *idle;
}

// The newest handle of `kept` (a list of idleHandles()), or null when it has none.
template <typename Handle>
Handle* takeIdle(std::vector<Handle*>& kept) {
  std::lock_guard guard(idleHandles().lock);
  if (kept.empty()) return nullptr;
  Handle* handle = kept.back();
  kept.pop_back();
  return handle;
}

// Adds `handle` to `kept` while there is room; false when it is full.
template <typename Handle>
bool keepIdle(std::vector<Handle*>& kept, Handle* handle) {
  std::lock_guard guard(idleHandles().lock);
  if (kept.size() >= kIdleHandles) return false;
  kept.push_back(handle);
  return true;
}

// An easy handle for one call: a kept one, reset to the defaults, or a new one. Back to the kept
// ones when the call ends, while there is room.
class PooledEasy {
 public:
  PooledEasy() : handle_(takeIdle(idleHandles().easy)) {
    if (handle_ != nullptr) {
      curl_easy_reset(handle_);
    } else {
      handle_ = curl_easy_init();
    }
  }
  ~PooledEasy() {
    if (handle_ != nullptr && !keepIdle(idleHandles().easy, handle_)) curl_easy_cleanup(handle_);
  }
  PooledEasy(const PooledEasy&) = delete;
  PooledEasy& operator=(const PooledEasy&) = delete;

  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

// A multi handle for one stream: a kept one or a new one.
CURLM* takeMulti() {
  CURLM* multi = takeIdle(idleHandles().multi);
  return multi != nullptr ? multi : curl_multi_init();
}

// Keeps the multi handle of a closed stream, with no transfer left in it, while there is room.
struct MultiKeeper {
  void operator()(CURLM* multi) const {
    if (!keepIdle(idleHandles().multi, multi)) curl_multi_cleanup(multi);
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// RFC 9110 token characters: what a method or a header name may be made of.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

// A line break in a value would let it smuggle in further headers or a second request.
bool isHeaderValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "<libcurl's text for code>: <detail from the error buffer>", or the first alone.
std::string curlError(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  std::string_view detail = trimAsciiSpace(errbuf);
  if (!detail.empty()) text += ": " + std::string(detail);
  return text;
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

// Opens every socket libcurl connects with: close-on-exec (we start child processes), and only
// after the caller's address check, when there is one.
struct SocketGate {
  const std::function<bool(const sockaddr*, socklen_t)>* check = nullptr;
  std::string refused;  // the first address the check refused
};

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && gate->check != nullptr && *gate->check &&
      !(*gate->check)(&address->addr, address->addrlen)) {
    if (gate->refused.empty()) gate->refused = addressText(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Collects the header block of the latest reply; later lines of a reply (trailers) are ignored.
struct HeaderCollector {
  HttpHeaders headers;
  bool complete = false;

  // True when `line` ended a header block.
  bool add(std::string_view line) {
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
};

// The caller's headers as libcurl wants them, with "Expect:" so a body is sent at once instead of
// after a 100-continue wait. Error for a name or value that is not a valid header.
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

// ---- httpCall ----

struct CallState {
  const HttpCall* call = nullptr;
  HttpReply reply;
  HeaderCollector headers;
  bool capped = false;  // the body reached maxBody and the transfer was stopped on purpose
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

// ---- HttpStream ----

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlStream final : public HttpStream {
 public:
  explicit CurlStream(const HttpStreamOptions& options)
      : options_(options), trusted_(trustFile()) {}

  ~CurlStream() override { detach(); }

  long status() const override { return status_; }
  const HttpHeaders& headers() const override { return headers_; }
  const std::string& finalUrl() const override { return finalUrl_; }

  // Requests the URL and follows redirects until a final reply's header is in.
  Status start() {
    CURLM* multi = takeMulti();
    if (multi == nullptr) return Status::error("HTTP stream: out of memory");
    multi_.reset(multi);
    Result<Slist> list = headerList(options_.headers, false);
    if (!list.ok()) return list.status();
    requestHeaders_ = std::move(*list);

    const Url* target = options_.parsedUrl;
    if (target == nullptr) {
      Result<Url> parsed = Url::parse(options_.url);
      if (!parsed.ok()) return parsed.status();
      hop_.emplace(std::move(*parsed));
      target = &*hop_;
    }
    int requests = 0;
    int redirects = 0;
    for (;;) {
      Status sent = request(*target);
      if (!sent.ok()) return sent;
      ++requests;
      while (!headerDone_ && !done_) {
        Status waited = step();
        if (!waited.ok()) return waited;
      }
      if (upgraded_) return Status::error(kUnexpectedUpgrade);
      if (done_ && result_ != CURLE_OK) return transferError();
      if (!headerDone_) return Status::error(kNoFinalReply);
      long code = responseCode(easy_.get());
      std::string location = infoText(easy_.get(), CURLINFO_REDIRECT_URL);
      if (!isFollowedRedirect(code) || location.empty() || options_.maxRedirects <= 0) {
        status_ = code;
        headers_ = collector_.headers;
        finalUrl_ = infoText(easy_.get(), CURLINFO_EFFECTIVE_URL);
        return Status();
      }
      if (options_.redirectCheck) {
        if (std::optional<std::string> refusal = options_.redirectCheck(location, requests)) {
          return Status::error(*refusal);
        }
      }
      if (redirects >= options_.maxRedirects) {
        return Status::error(std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)) +
                             ": Maximum (" + std::to_string(options_.maxRedirects) +
                             ") redirects followed");
      }
      ++redirects;
      Result<Url> next = Url::parse(location);
      if (!next.ok()) return next.status();
      detach();
      hop_.emplace(std::move(*next));
      target = &*hop_;
    }
  }

  // libcurl writes straight into `buf` when a delivery fits; only a delivery larger than `buf`
  // is kept aside, to be read in pieces.
  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (!pending_.empty()) {
      size_t take = std::min(n, pending_.size() - pendingOffset_);
      std::memcpy(buf, pending_.data() + pendingOffset_, take);
      pendingOffset_ += take;
      if (pendingOffset_ == pending_.size()) {
        std::string().swap(pending_);  // rare, and as large as a delivery: not worth keeping
        pendingOffset_ = 0;
      }
      return take;
    }
    target_ = buf;
    targetRoom_ = n;
    delivered_ = 0;
    Result<size_t> got = fill();
    target_ = nullptr;
    targetRoom_ = 0;
    if (got.ok() && *got == 0 && !pending_.empty()) return read(buf, n);
    return got;
  }

 private:
  // Drives the transfer until onBody has delivered into target_ (or into pending_), the transfer
  // has ended, or it failed.
  Result<size_t> fill() {
    resume();
    for (;;) {
      if (delivered_ > 0) return delivered_;
      if (!pending_.empty()) return size_t{0};
      if (!failure_.ok()) return failure_;
      if (done_) {
        if (result_ == CURLE_OK) return size_t{0};
        failure_ = transferError();
        return failure_;
      }
      Status waited = step();
      if (!waited.ok()) {
        failure_ = waited;
        return failure_;
      }
    }
  }

  // Starts one request of the chain on a fresh easy handle.
  Status request(const Url& target) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Status::error("HTTP stream: out of memory");
    easy_.reset(easy);
    collector_ = HeaderCollector();
    headerDone_ = false;
    upgraded_ = false;
    done_ = false;
    result_ = CURLE_OK;
    paused_ = false;
    pending_.clear();
    pendingOffset_ = 0;
    delivered_ = 0;
    requestSentAt_.reset();
    errbuf_[0] = '\0';
    gate_ = SocketGate();

    // Decide on the proxy here rather than leave it to libcurl, so the address check is skipped
    // exactly when the connection goes to a proxy the environment names.
    std::string proxy = environmentProxy(target);
    if (proxy.empty()) gate_.check = &options_.addressCheck;

    curl_easy_setopt(easy, CURLOPT_CURLU, target.handle());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SHARE, client().streams->handle);
    // The multi handle outlives the stream (for its trust store), and a connection left in it
    // would let a later stream skip its own address check.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_.get());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    applyTrust(easy, trusted_);
    if (options_.connectTimeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connectTimeout.count()));
    }
    if (options_.tcpKeepAliveSeconds > 0) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, options_.tcpKeepAliveSeconds);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, options_.tcpKeepAliveSeconds);
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &gate_);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    if (CURLMcode code = curl_multi_add_handle(multi_.get(), easy); code != CURLM_OK) {
      return Status::error(std::string("HTTP stream: ") + curl_multi_strerror(code));
    }
    attached_ = true;
    return Status();
  }

  // Lets libcurl work once; when that brought nothing new, waits for the sockets for at most one
  // poll interval.
  Status step() {
    if (options_.abort && options_.abort()) return Status::error(kAborted);
    bool hadHeader = headerDone_;
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) {
      return Status::error(std::string("HTTP stream: ") + curl_multi_strerror(code));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        done_ = true;
        result_ = message->data.result;
      }
    }
    if (done_ || headerDone_ != hadHeader || delivered_ > 0 || !pending_.empty()) return Status();

    auto wait = kAbortPollInterval;
    if (!headerDone_ && requestSentAt_ && options_.headerTimeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *requestSentAt_ + options_.headerTimeout - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Status::error(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                             ": no reply header within " +
                             std::to_string(options_.headerTimeout.count()) + " ms");
      }
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    if (CURLMcode code =
            curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        code != CURLM_OK) {
      return Status::error(std::string("HTTP stream: ") + curl_multi_strerror(code));
    }
    return Status();
  }

  Status transferError() const {
    if (result_ == CURLE_COULDNT_CONNECT && !gate_.refused.empty()) {
      return Status::error(std::string(curl_easy_strerror(result_)) +
                           ": the address check refused " + gate_.refused);
    }
    return Status::error(curlError(result_, errbuf_));
  }

  void resume() {
    if (!paused_) return;
    paused_ = false;
    // May hand over held-back bytes at once, through onBody.
    if (CURLcode code = curl_easy_pause(easy_.get(), CURLPAUSE_CONT); code != CURLE_OK) {
      failure_ = Status::error(curlError(code, errbuf_));
    }
  }

  void detach() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
    easy_.reset();
  }

  static int onPrereq(void* user, char*, char*, int, int) {
    static_cast<CurlStream*>(user)->requestSentAt_ = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char* data, size_t, size_t length, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    if (!self->collector_.add(std::string_view(data, length))) return length;
    long code = responseCode(self->easy_.get());
    // We never ask to switch protocols, so a 101 leaves a connection we cannot read: refuse it
    // (a short count makes libcurl end the transfer).
    if (code == 101) {
      self->upgraded_ = true;
      return 0;
    }
    // Other informational replies (100, 103) are followed by the real one.
    if (code >= 200) self->headerDone_ = true;
    return length;
  }

  // Hands one delivery to the read() in progress: into its buffer when it fits, else aside into
  // pending_. Any other delivery (none asked for, or one already made) waits inside libcurl.
  static size_t onBody(char* data, size_t, size_t length, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    if (self->target_ == nullptr || self->delivered_ > 0 || !self->pending_.empty()) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (length <= self->targetRoom_) {
      std::memcpy(self->target_, data, length);
      self->delivered_ = length;
    } else {
      self->pending_.assign(data, length);
      self->pendingOffset_ = 0;
    }
    return length;
  }

  HttpStreamOptions options_;
  const std::string trusted_;  // the trust file when the stream opened
  std::unique_ptr<CURLM, MultiKeeper> multi_;  // declared before easy_: outlives it
  Easy easy_;
  bool attached_ = false;
  Slist requestHeaders_;
  std::optional<Url> hop_;  // the target of the current request when it is not parsedUrl
  SocketGate gate_;
  HeaderCollector collector_;
  char errbuf_[CURL_ERROR_SIZE] = "";

  bool headerDone_ = false;  // the current request's final header is complete
  bool upgraded_ = false;    // the upstream answered 101
  bool done_ = false;        // the current transfer has ended with result_
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;  // onBody asked libcurl to hold bytes back
  char* target_ = nullptr;  // the buffer of the read() in progress
  size_t targetRoom_ = 0;
  size_t delivered_ = 0;   // bytes onBody wrote into target_
  std::string pending_;    // a delivery larger than the reader's buffer, not yet read
  size_t pendingOffset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> requestSentAt_;
  Status failure_;  // sticky once read() has failed

  long status_ = 0;
  HttpHeaders headers_;
  std::string finalUrl_;
};

}  // namespace

void setHttpTrustFile(const std::string& path) {
  {
    Trust& t = trust();
    std::lock_guard guard(t.lock);
    t.file = path;
  }
  // The idle handles hold the store they parsed from the old file.
  IdleHandles& idle = idleHandles();
  std::lock_guard guard(idle.lock);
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
// reply, with its target in redirectUrl.
Result<HttpReply> performCall(const HttpCall& call, bool follow) {
  const Client& shared = client();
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

  PooledEasy easy;
  CURL* handle = easy.get();
  if (handle == nullptr) return Status::error("HTTP call: out of memory");
  char errbuf[CURL_ERROR_SIZE] = "";
  CallState state;
  state.call = &call;
  SocketGate gate;
  std::string noProxy = noProxyList();
  const std::string trusted = trustFile();
  const std::string_view body = call.body ? std::string_view(*call.body) : std::string_view("");

  curl_easy_setopt(handle, CURLOPT_SHARE, shared.calls->handle);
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

Result<std::unique_ptr<HttpStream>> HttpStream::open(const HttpStreamOptions& options) {
  if (Status loaded = loadCurl(); !loaded.ok()) return loaded;
  client();
  auto stream = std::make_unique<CurlStream>(options);
  Status started = stream->start();
  if (!started.ok()) return started;
  return std::unique_ptr<HttpStream>(std::move(stream));
}

}  // namespace quillon
