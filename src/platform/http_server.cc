#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <optional>
#include <unordered_set>

// Beast's parser keeps an optional that g++ 12 wrongly reports as maybe uninitialized under the
// sanitizers (clang has no such warning).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include "platform/mutex.h"
#include "platform/posix.h"
#include "platform/socket_owner.h"
#include "platform/text.h"

namespace quillon {

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
// Small stacks keep a thousand idle connections cheap; the sanitizers need far more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnectionStack = 2 * 1024 * 1024;
#else
constexpr size_t kConnectionStack = 256 * 1024;
#endif
// A read buffer that grew for a large header is given back before the connection idles.
constexpr size_t kIdleBufferKeep = 8 * 1024;
// Closing with unread input makes the kernel send a reset that can destroy the reply still on its
// way, so such a close first shuts our side and reads what the peer still sends for a moment.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kLingerBytes = 256 * 1024;
// Back-off when accept runs out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
constexpr std::string_view kTooLarge = "http: request body too large";
const boost::system::error_category& kParseErrors =
    make_error_code(boost::beast::http::error::bad_target).category();

// Milliseconds left until `deadline` for poll(2); -1 waits without a limit.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until fd has `events` or the deadline passes; false on time-out.
bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = pollTimeout(deadline);
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following read or write report the fault
  }
}

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// What the server and the thread serving one accepted connection share: its descriptor (closed
// by that thread, under State::mu, once the server no longer lists it) and the flags the server
// decides by when it shuts down or makes room. The thread's own side is a Connection.
struct ConnectionState {
  int fd = -1;
  std::string remote;
  // A request is being served. The connection sets it and then reads State::draining; shutdown
  // sets draining and then reads this (both sequentially consistent), so at least one of them
  // sees the other and an idle connection is never left open by a shutdown.
  std::atomic<bool> active{false};
  std::atomic<bool> serverClosed{false};  // closeNow, shutdown or the connection cap closed it
  // Blocked waiting for the peer's next byte (a request head or body), or not yet started.
  std::atomic<bool> waiting{true};
  Clock::time_point accepted = Clock::now();
  std::atomic<int64_t> lastInput{ticks(accepted)};  // of the accept or of the last byte received
};

// A blocking read stream over a non-blocking socket whose reads give up at a deadline. It
// satisfies Beast's SyncReadStream.
class PollStream {
 public:
  explicit PollStream(ConnectionState& conn) : conn_(conn) {}

  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    auto buffer = *boost::asio::buffer_sequence_begin(buffers);
    if (buffer.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(conn_.fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        conn_.lastInput = ticks(Clock::now());
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      conn_.waiting = true;
      bool ready = waitFor(conn_.fd, POLLIN, deadline_);
      conn_.waiting = false;
      if (!ready) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  ConnectionState& conn_;
  std::optional<Clock::time_point> deadline_;
};

// Writes every byte of `iov` with sendmsg, waiting for room at most `stall` at a time (a close of
// the connection wakes the wait). false when the connection fails or the peer takes nothing for
// `stall` (errno ETIMEDOUT).
bool writeAll(int fd, iovec* iov, int count, std::chrono::milliseconds stall) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFor(fd, POLLOUT, Clock::now() + stall)) {
          errno = ETIMEDOUT;
          return false;
        }
        continue;
      }
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool writeText(int fd, std::string_view text, std::chrono::milliseconds stall) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  return writeAll(fd, &iov, 1, stall);
}

// The Date header's value, formatted once a second per thread.
std::string_view httpDate() {
  thread_local time_t last = -1;
  thread_local char text[40];
  time_t now = ::time(nullptr);
  if (now != last) {
    tm t{};
    gmtime_r(&now, &t);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    last = now;
  }
  return text;
}

std::string_view reasonPhrase(int status) {
  if (status < 100 || status > 999) return "";
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason == "<unknown-status>") return "";
  return reason;
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Header names and values must not carry line breaks, or a value taken from a request could add
// headers of its own to the reply.
void appendClean(std::string& out, std::string_view text) {
  size_t from = out.size();
  out.append(text);
  for (size_t at = out.find_first_of("\r\n", from); at != std::string::npos;
       at = out.find_first_of("\r\n", at + 1)) {
    out[at] = ' ';
  }
}

// Reads and throws away what the peer still sends, briefly, after our side was shut.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  size_t total = 0;
  char scratch[4096];
  while (total < kLingerBytes) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!waitFor(fd, POLLIN, deadline)) break;
  }
}

}  // namespace

// ---- Server state ----

struct HttpServer::State {
  State(Router router, HttpServerOptions options, Listener listener = Listener())
      : router(std::move(router)), options(std::move(options)), listener(std::move(listener)) {}

  Router router;
  HttpServerOptions options;

  Mutex mu;
  std::condition_variable_any connsDone;  // signalled when a connection ends
  // Open until accepting has stopped; while serving, serve() alone closes it.
  Listener listener QUILLON_GUARDED_BY(mu);
  bool serving QUILLON_GUARDED_BY(mu) = false;  // serve() owns the listener
  std::unordered_set<std::shared_ptr<ConnectionState>> conns QUILLON_GUARDED_BY(mu);
  std::atomic<bool> draining{false};          // no new requests on kept-alive connections
  std::atomic<bool> ownerFailureTold{false};  // a failed owner lookup has been reported

  // Stops accepting: wakes serve() or closes the listener when nobody serves it.
  void stopListenerLocked() QUILLON_REQUIRES(mu) {
    if (listener.fd() < 0) return;
    if (serving) {
      ::shutdown(listener.fd(), SHUT_RDWR);
    } else {
      listener = Listener();
    }
  }

  void closeConnLocked(ConnectionState& c) QUILLON_REQUIRES(mu) {
    c.serverClosed = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // Under the connection cap, closes the connection that has waited longest for its peer when
  // there is no room for one more. A closed connection keeps its descriptor until its thread has
  // ended, so the ones already closed count for nothing here. false when every open connection
  // is busy serving.
  bool makeRoomLocked() QUILLON_REQUIRES(mu) {
    if (options.maxConnections == 0 || conns.size() < options.maxConnections) return true;
    size_t open = 0;
    ConnectionState* longest = nullptr;
    int64_t longestInput = 0;
    for (const auto& c : conns) {
      if (c->serverClosed) continue;
      ++open;
      if (!c->waiting) continue;
      int64_t input = c->lastInput;
      if (longest == nullptr || input < longestInput) {
        longest = c.get();
        longestInput = input;
      }
    }
    if (open < options.maxConnections) return true;
    if (longest == nullptr) return false;
    closeConnLocked(*longest);
    return true;
  }
};

namespace {

using State = HttpServer::State;
using Parser = http::request_parser<http::buffer_body>;

class Connection;

void report(const State& state, const std::string& message) {
  if (state.options.reportError) {
    state.options.reportError(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

// Whether the peer on `fd` may be served under options.peerUid. A lookup that fails is told once
// per server: it fails the same way for every connection until the system changes.
bool peerAllowed(State& state, int fd, const std::string& remote) {
  if (!state.options.peerUid) return true;
  const Result<uid_t> owner = peerOwner(fd);
  if (owner.ok()) return *owner == *state.options.peerUid;
  if (!state.ownerFailureTold.exchange(true)) {
    report(state, "http: connection from " + remote + " closed: " + owner.message());
  }
  return false;
}

class RequestImpl final : public HttpRequest {
 public:
  RequestImpl(Connection& conn, Parser& parser, std::string method, std::string target,
              const std::string& remote)
      : conn_(conn),
        parser_(parser),
        method_(std::move(method)),
        target_(std::move(target)),
        remote_(remote) {
    auto q = target_.find('?');
    path_ = target_.substr(0, q);
    if (q != std::string::npos) query_ = target_.substr(q + 1);
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const std::string& rawQuery() const override { return query_; }
  const std::string& remoteAddr() const override { return remote_; }
  std::string header(std::string_view name) const override {
    auto it = parser_.get().find(name);
    return it == parser_.get().end() ? std::string() : std::string(it->value());
  }
  bool hasHeader(std::string_view name) const override {
    return parser_.get().find(name) != parser_.get().end();
  }

  Result<size_t> readBody(char* buf, size_t n) override;

  void setLimit(uint64_t limit) { limit_ = limit; }
  // Whether the whole body has been read.
  bool bodyDone() const { return parser_.is_done() && !tooLarge_; }

 private:
  Result<size_t> readSome(char* buf, size_t n);

  Connection& conn_;
  Parser& parser_;
  std::string method_, target_, path_, query_;
  const std::string& remote_;
  uint64_t limit_ = kDefaultBodyLimit;
  uint64_t read_ = 0;
  bool tooLarge_ = false;
  bool continueChecked_ = false;
  std::optional<std::string> failure_;
};

class ResponseImpl final : public HttpResponse {
 public:
  ResponseImpl(Connection& conn, const RequestImpl& request, bool head, unsigned version,
               bool keepAlive)
      : conn_(conn), request_(request), head_(head), version_(version), keepAlive_(keepAlive) {}

  void setHeader(std::string_view name, std::string value) override {
    removeHeader(name);
    headers_.emplace_back(std::string(name), std::move(value));
  }
  void removeHeader(std::string_view name) override {
    std::erase_if(headers_, [&](const Header& h) { return equalsIgnoreCase(h.first, name); });
  }
  std::string header(std::string_view name) const override {
    for (const auto& h : headers_) {
      if (equalsIgnoreCase(h.first, name)) return h.second;
    }
    return "";
  }

  void send(int status, std::string_view body) override;
  bool beginStream(int status) override { return begin(status, {}); }
  bool writeChunk(std::string_view data) override;
  void abortStream() override {
    if (phase_ == Phase::kStreaming) broken_ = true;
  }
  bool started() const override { return phase_ != Phase::kNone; }
  bool clientGone() const override;

  // Completes the reply after the handler returned; true when the connection may serve another
  // request.
  bool finish();
  bool broken() const { return broken_; }

 private:
  enum class Phase { kNone, kSent, kStreaming };

  bool begin(int status, std::string_view firstChunk);
  std::string head(int status, std::optional<size_t> length, bool chunked);
  bool write(iovec* iov, int count);

  Connection& conn_;
  const RequestImpl& request_;
  bool head_;
  unsigned version_;
  bool keepAlive_;
  std::vector<Header> headers_;
  Phase phase_ = Phase::kNone;
  bool chunked_ = false;
  bool bodyless_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
};

// Serves the requests of one accepted connection on its thread, reading heads and bodies through
// its own stream and buffer; what it shares with the server is its ConnectionState.
class Connection {
 public:
  Connection(std::shared_ptr<State> state, std::shared_ptr<ConnectionState> conn)
      : state_(std::move(state)), conn_(std::move(conn)), stream_(*conn_) {
    buffer_.max_size(kHeaderLimit + 64 * 1024);
  }

  void run();

  int fd() const { return conn_->fd; }
  bool serverClosed() const { return conn_->serverClosed; }
  bool draining() const { return state_->draining; }
  const HttpServerOptions& options() const { return state_->options; }
  PollStream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  // Set once something of the reply has been sent, so a late 100 Continue is never sent.
  const ResponseImpl* response = nullptr;

 private:
  // Waits until `deadline` for the first byte of a request; false when the connection should end
  // instead.
  bool awaitRequest(Clock::time_point deadline);
  // Reads a request's head into `parser`; header_limit when the head, however it arrives, is
  // longer than kHeaderLimit.
  void readHead(Parser& parser, error_code& ec);
  // Serves one request whose header is read; true when the connection may serve another.
  bool serveOne(Parser& parser);
  void reportHandlerFailure(const HttpRequest& request, std::string_view cause);
  void replyError(std::string_view statusLine);
  void end(bool linger);

  std::shared_ptr<State> state_;
  std::shared_ptr<ConnectionState> conn_;
  PollStream stream_;
  boost::beast::flat_buffer buffer_;
};

Result<size_t> RequestImpl::readBody(char* buf, size_t n) {
  if (tooLarge_) return Status::error(std::string(kTooLarge));
  if (failure_) return Status::error(*failure_);
  if (parser_.is_done() || n == 0) return size_t{0};
  if (!continueChecked_) {
    continueChecked_ = true;
    auto expect = parser_.get().find(http::field::expect);
    bool wantsContinue = expect != parser_.get().end() && parser_.get().version() >= 11 &&
                         equalsIgnoreCase(expect->value(), "100-continue");
    if (wantsContinue && (conn_.response == nullptr || !conn_.response->started())) {
      if (!writeText(conn_.fd(), "HTTP/1.1 100 Continue\r\n\r\n", conn_.options().writeTimeout)) {
        failure_ = "write 100 Continue: " + errnoText(errno);
        return Status::error(*failure_);
      }
    }
  }
  uint64_t room = limit_ - std::min(limit_, read_);
  if (room == 0) {
    // At the limit: one more byte means the body is too large, none means it ended here.
    char probe;
    auto got = readSome(&probe, 1);
    if (!got.ok()) return got;
    if (*got == 0) return size_t{0};
    tooLarge_ = true;
    return Status::error(std::string(kTooLarge));
  }
  auto got = readSome(buf, static_cast<size_t>(std::min<uint64_t>(n, room)));
  if (got.ok()) read_ += *got;
  return got;
}

Result<size_t> RequestImpl::readSome(char* buf, size_t n) {
  auto& body = parser_.get().body();
  for (;;) {
    if (parser_.is_done()) return size_t{0};
    body.data = buf;
    body.size = n;
    body.more = true;
    // The buffer shrinks while a connection idles; grow it again so a large body is read in large
    // pieces rather than 512 bytes at a time.
    if (conn_.buffer().size() == 0) conn_.buffer().reserve(std::min<size_t>(n, 64 * 1024));
    // A body may arrive slowly but must keep arriving.
    conn_.stream().setDeadline(Clock::now() + conn_.options().bodyTimeout);
    error_code ec;
    http::read_some(conn_.stream(), conn_.buffer(), parser_, ec);
    conn_.stream().setDeadline(std::nullopt);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      if (ec == http::error::partial_message || ec == boost::asio::error::eof ||
          ec == http::error::end_of_stream) {
        failure_ = "unexpected EOF";
      } else {
        failure_ = "read body: " + ec.message();
      }
      return Status::error(*failure_);
    }
    if (got > 0) return got;
  }
}

bool ResponseImpl::clientGone() const {
  if (conn_.serverClosed()) return true;
  pollfd p{conn_.fd(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string ResponseImpl::head(int status, std::optional<size_t> length, bool chunked) {
  // An unread body would have to be drained to find the next request; closing is cheaper.
  if (!keepAlive_ || conn_.draining() || !request_.bodyDone()) closeAfter_ = true;
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : headers_) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Connection")) {
      if (equalsIgnoreCase(value, "close")) closeAfter_ = true;
      continue;
    }
    if (equalsIgnoreCase(name, "Date")) hasDate = true;
    appendClean(out, name);
    out += ": ";
    appendClean(out, value);
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (closeAfter_) {
    out += "Connection: close\r\n";
  } else if (version_ < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

bool ResponseImpl::write(iovec* iov, int count) {
  if (broken_) return false;
  if (conn_.serverClosed() || !writeAll(conn_.fd(), iov, count, conn_.options().writeTimeout)) {
    broken_ = true;
  }
  return !broken_;
}

void ResponseImpl::send(int status, std::string_view body) {
  if (phase_ != Phase::kNone) return;
  phase_ = Phase::kSent;
  bool hasBody = statusHasBody(status);
  if (!hasBody) body = {};
  std::string h = head(status, hasBody ? std::optional<size_t>(body.size()) : std::nullopt, false);
  std::array<iovec, 2> iov{{{h.data(), h.size()}, {const_cast<char*>(body.data()), body.size()}}};
  write(iov.data(), head_ || body.empty() ? 1 : 2);
}

bool ResponseImpl::begin(int status, std::string_view firstChunk) {
  if (phase_ == Phase::kSent) return false;
  if (phase_ == Phase::kStreaming) return !broken_;
  phase_ = Phase::kStreaming;
  bodyless_ = head_ || !statusHasBody(status);
  chunked_ = !bodyless_ && version_ >= 11;
  // Without chunked framing only the close can mark the end of the body.
  if (!bodyless_ && !chunked_) closeAfter_ = true;
  std::string h = head(status, std::nullopt, chunked_);
  if (firstChunk.empty() || bodyless_) {
    iovec iov{h.data(), h.size()};
    return write(&iov, 1);
  }
  char size[24];
  int sizeLen = 0;
  std::array<iovec, 4> iov{};
  iov[0] = {h.data(), h.size()};
  int count = 1;
  if (chunked_) {
    sizeLen = snprintf(size, sizeof size, "%zx\r\n", firstChunk.size());
    iov[count++] = {size, static_cast<size_t>(sizeLen)};
  }
  iov[count++] = {const_cast<char*>(firstChunk.data()), firstChunk.size()};
  if (chunked_) iov[count++] = {const_cast<char*>("\r\n"), 2};
  return write(iov.data(), count);
}

bool ResponseImpl::writeChunk(std::string_view data) {
  if (phase_ == Phase::kNone) return begin(200, data);
  if (phase_ != Phase::kStreaming || broken_ || conn_.serverClosed()) return false;
  if (data.empty() || bodyless_) return true;
  if (!chunked_) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    return write(&iov, 1);
  }
  char size[24];
  int sizeLen = snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::array<iovec, 3> iov{{{size, static_cast<size_t>(sizeLen)},
                            {const_cast<char*>(data.data()), data.size()},
                            {const_cast<char*>("\r\n"), 2}}};
  return write(iov.data(), 3);
}

bool ResponseImpl::finish() {
  if (phase_ == Phase::kNone) {
    send(200, "");
  } else if (phase_ == Phase::kStreaming && chunked_) {
    if (!broken_ && !writeText(conn_.fd(), "0\r\n\r\n", conn_.options().writeTimeout)) {
      broken_ = true;
    }
  }
  return !closeAfter_ && !broken_ && request_.bodyDone() && !conn_.serverClosed();
}

bool Connection::awaitRequest(Clock::time_point deadline) {
  if (buffer_.size() > 0) return true;  // a pipelined request is already here
  if (buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
  conn_->waiting = true;
  bool ready = waitFor(conn_->fd, POLLIN, deadline);
  conn_->waiting = false;
  return ready;
}

void Connection::replyError(std::string_view statusLine) {
  std::string text = "HTTP/1.1 ";
  text += statusLine;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  text += std::to_string(statusLine.size());
  text += "\r\n\r\n";
  text += statusLine;
  writeText(conn_->fd, text, state_->options.writeTimeout);
}

bool Connection::serveOne(Parser& parser) {
  const auto& msg = parser.get();
  RequestImpl request(*this, parser, std::string(msg.method_string()), std::string(msg.target()),
                      conn_->remote);
  ResponseImpl reply(*this, request, msg.method() == http::verb::head, msg.version(),
                     msg.keep_alive());
  response = &reply;
  try {
    const auto& hook = state_->router.checkHook();
    if (!hook || hook(request, reply)) {
      const Router::Route* route = state_->router.find(request.path());
      if (route == nullptr) {
        reply.sendText(404, "404 page not found");
      } else {
        request.setLimit(route->bodyLimit);
        state_->router.serve(*route, request, reply);
      }
    }
  } catch (const std::exception& e) {
    // A failing handler costs its own connection only, never the process.
    response = nullptr;
    reportHandlerFailure(request, e.what());
    return false;
  } catch (...) {
    response = nullptr;
    reportHandlerFailure(request, "unknown exception");
    return false;
  }
  bool again = reply.finish();
  response = nullptr;
  return again;
}

// The parser alone measures its limit against the bytes it has not yet consumed, and it consumes
// whole fields as they come, so a head arriving in pieces could grow past the limit by as much as
// the first piece held. The whole head is counted here.
void Connection::readHead(Parser& parser, error_code& ec) {
  parser.eager(false);
  size_t consumed = 0;
  while (!parser.is_header_done()) {
    consumed += http::read_some(stream_, buffer_, parser, ec);
    if (ec) return;
    if (!parser.is_header_done() && consumed + buffer_.size() > kHeaderLimit) {
      ec = http::error::header_limit;
      return;
    }
  }
  if (consumed > kHeaderLimit) ec = http::error::header_limit;
}

void Connection::reportHandlerFailure(const HttpRequest& request, std::string_view cause) {
  report(*state_, "http: handler for " + request.method() + " " + request.path() + " from " +
                      request.remoteAddr() + " failed: " + std::string(cause));
}

void Connection::run() {
  bool first = true;
  bool linger = false;
  const auto& options = state_->options;
  // The whole first head, from the accept on, gets the header time-out; so does every later head
  // from its first byte on. One deadline per head, not per read, so a peer sending a byte at a
  // time cannot hold the connection.
  Clock::time_point headerDeadline = conn_->accepted + options.headerTimeout;
  for (;;) {
    stream_.setDeadline(std::nullopt);
    if (!awaitRequest(first ? headerDeadline : Clock::now() + options.idleTimeout)) break;
    conn_->active = true;
    if (state_->draining || conn_->serverClosed) break;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route counts its own limit
    if (!first) headerDeadline = Clock::now() + options.headerTimeout;
    stream_.setDeadline(headerDeadline);
    error_code ec;
    readHead(parser, ec);
    stream_.setDeadline(std::nullopt);
    if (ec) {
      if (ec == http::error::header_limit) {
        replyError("431 Request Header Fields Too Large");
        linger = true;
      } else if (ec.category() == kParseErrors && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        // A peer that went quiet or away gets no reply; a malformed request does.
        replyError("400 Bad Request");
        linger = true;
      }
      break;
    }
    // Which of several Host values counts differs between programs, and a check of the first one
    // would let another one through: such a request is malformed (RFC 9112, section 3.2).
    if (parser.get().count(http::field::host) > 1) {
      replyError("400 Bad Request");
      linger = true;
      break;
    }
    first = false;
    bool again = serveOne(parser);
    if (!again) {
      linger = !parser.is_done();
      break;
    }
    conn_->active = false;
    if (state_->draining) break;
  }
  end(linger);
}

void Connection::end(bool linger) {
  if (linger && !conn_->serverClosed) lingerClose(conn_->fd);
  {
    MutexLock lock(state_->mu);
    state_->conns.erase(conn_);
    ::close(conn_->fd);
    state_->connsDone.notify_all();
  }
}

struct ThreadStart {
  std::shared_ptr<State> state;
  std::shared_ptr<ConnectionState> conn;
};

void* connectionMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  {
    Connection connection(start->state, start->conn);
    connection.run();
  }
  return nullptr;
}

// Starts a detached thread for the connection; false when no thread could be made.
bool startConnectionThread(std::shared_ptr<State> state, std::shared_ptr<ConnectionState> conn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{std::move(state), std::move(conn)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connectionMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  return true;
}

bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void serveConnection(int fd, std::string remote, Router router, HttpServerOptions options) {
  auto state = std::make_shared<State>(std::move(router), std::move(options));
  if (!peerAllowed(*state, fd, remote)) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<ConnectionState>();
  conn->fd = fd;
  conn->remote = std::move(remote);
  {
    MutexLock lock(state->mu);
    state->conns.insert(conn);
  }
  Connection(state, conn).run();
}

// ---- HttpServer ----

HttpServer::HttpServer(Listener listener, Router router, HttpServerOptions options)
    : state_(std::make_shared<State>(std::move(router), std::move(options), std::move(listener))) {}

HttpServer::~HttpServer() { closeNow(); }

Status HttpServer::serve() {
  std::shared_ptr<State> st = state_;
  int fd;
  {
    MutexLock lock(st->mu);
    if (st->listener.fd() < 0) return Status();
    if (st->serving) return Status::error("accept: already serving");
    st->serving = true;
    fd = st->listener.fd();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Status result;
  auto backoff = kAcceptBackoffMin;
  for (;;) {
    if (st->draining) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      result = Status::error("accept: " + errnoText(errno));
      break;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (st->draining) break;  // the listener was shut by closeNow or shutdown
      if (temporaryAcceptError(err)) {
        pollfd wait{fd, 0, 0};
        ::poll(&wait, 1, static_cast<int>(backoff.count()));
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      result = Status::error("accept: " + errnoText(err));
      break;
    }
    backoff = kAcceptBackoffMin;
    std::string remote = socketAddressText(addr);
    // Before a thread, a place under the cap or a byte read: another user's flood of connections
    // must not push out the user's own.
    if (!peerAllowed(*st, c, remote)) {
      ::close(c);
      continue;
    }
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = std::make_shared<ConnectionState>();
    conn->fd = c;
    conn->remote = std::move(remote);
    {
      MutexLock lock(st->mu);
      if (st->draining) {
        ::close(c);
        break;
      }
      if (!st->makeRoomLocked()) {
        ::close(c);  // every connection is busy serving: the newcomer waits for none of them
        continue;
      }
      st->conns.insert(conn);
    }
    if (!startConnectionThread(st, conn)) {
      MutexLock lock(st->mu);
      st->conns.erase(conn);
      ::close(c);
    }
  }
  MutexLock lock(st->mu);
  st->serving = false;
  st->listener = Listener();
  return result;
}

void HttpServer::closeNow() {
  MutexLock lock(state_->mu);
  state_->draining = true;
  state_->stopListenerLocked();
  for (const auto& c : state_->conns) state_->closeConnLocked(*c);
}

void HttpServer::shutdown(Clock::time_point deadline) {
  MutexLock lock(state_->mu);
  state_->draining = true;
  state_->stopListenerLocked();
  for (const auto& c : state_->conns) {
    if (!c->active) state_->closeConnLocked(*c);
  }
  if (state_->connsDone.wait_until(
          lock, deadline, [this]() QUILLON_REQUIRES(state_->mu) { return state_->conns.empty(); }))
    return;
  for (const auto& c : state_->conns) state_->closeConnLocked(*c);
}

bool HttpServer::waitForConnections(Clock::time_point deadline) {
  MutexLock lock(state_->mu);
  return state_->connsDone.wait_until(
      lock, deadline, [this]() QUILLON_REQUIRES(state_->mu) { return state_->conns.empty(); });
}

}  // namespace quillon
