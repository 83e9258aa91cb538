#include "platform/curl_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/curl_common.h"
#include "platform/proxy.h"

namespace quillon {
namespace {

// How long a stream waits for libcurl before it polls its abort flag again.
constexpr std::chrono::milliseconds kAbortPollInterval{250};
constexpr char kAborted[] = "aborted";
constexpr char kUnexpectedUpgrade[] =
    "HTTP stream: unexpected 101 reply (no upgrade was asked for)";
constexpr char kNoFinalReply[] = "HTTP stream: the connection ended before the final reply";

// A multi handle for one stream: a kept one or a new one.
CURLM* takeMulti() {
  CURLM* multi = takeIdleMulti();
  return multi != nullptr ? multi : curl_multi_init();
}

// Keeps the multi handle of a closed stream, with no transfer left in it, while there is room.
struct MultiKeeper {
  void operator()(CURLM* multi) const {
    if (!keepIdleMulti(multi)) curl_multi_cleanup(multi);
  }
};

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
    curl_easy_setopt(easy, CURLOPT_SHARE, startedClient().streams.handle);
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
  const std::string trusted_;                  // the trust file when the stream opened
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
  bool paused_ = false;     // onBody asked libcurl to hold bytes back
  char* target_ = nullptr;  // the buffer of the read() in progress
  size_t targetRoom_ = 0;
  size_t delivered_ = 0;  // bytes onBody wrote into target_
  std::string pending_;   // a delivery larger than the reader's buffer, not yet read
  size_t pendingOffset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> requestSentAt_;
  Status failure_;  // sticky once read() has failed

  long status_ = 0;
  HttpHeaders headers_;
  std::string finalUrl_;
};

}  // namespace

Result<std::unique_ptr<HttpStream>> openCurlStream(const HttpStreamOptions& options) {
  auto stream = std::make_unique<CurlStream>(options);
  Status started = stream->start();
  if (!started.ok()) return started;
  return std::unique_ptr<HttpStream>(std::move(stream));
}

}  // namespace quillon
