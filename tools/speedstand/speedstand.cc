/*
 * Runs an HTTPS server on the loopback address that paces, delays, stalls or cuts its replies as a
 * Behaviour asks, and makes the certificates it presents. One thread accepts clients and gives
 * each a thread of its own, which handles that client's requests in turn until the peer, an error,
 * the behaviour or the stop ends it. A request works from one copy of the behaviour, taken once
 * its head is complete. The mutex guards the stop flag, the behaviour and the connection list; the
 * counters are atomics. Stopping raises the flag, shuts the sockets to free blocked threads, then
 * joins them.
 */
#include "speedstand/speedstand.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/text.h"
#include "platform/url.h"

namespace quillon::speedstand {
namespace {

using std::chrono::steady_clock;

// Counted from the moment of making; makeCert also backdates the start by an hour, so the whole
// span is 25 hours.
constexpr long kValidSeconds = 24 * 3600;
// One TLS record's worth: the unit of pacing.
constexpr size_t kChunk = 16384;
// The most credit a paced flow keeps for time spent behind its pace.
constexpr std::chrono::milliseconds kCatchUp{20};
// The most one write sends at once.
constexpr size_t kBurst = 256 * 1024;
// Tested before each read, so a buffer of exactly 16384 bytes may still grow by one chunk, to
// 32768.
constexpr size_t kHeaderLimit = 16384;
// Bounds how long the acceptor takes to notice the stop, and how long a finished connection waits
// to be joined.
constexpr std::chrono::milliseconds kAcceptPoll{100};
constexpr char kUploadReply[] = R"({"ok":true})";
constexpr char kOtherReply[] = "{}";

// The free function is a template argument, so the deleter holds no state and needs no value when
// a pointer is constructed.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Ssl = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// Reports the oldest error in this thread's OpenSSL queue; the "unknown error" text stays when the
// queue is empty.
std::string sslError(std::string_view context) {
  char text[256] = "unknown error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  // The queue outlives the failed call, so entries left in it would be reported as the reason for
  // a later failure.
  ERR_clear_error();
  return std::string(context) + ": " + text;
}

// `value` is in OpenSSL's configuration syntax. The context gives it the certificates it refers
// to: "hash" needs the subject's public key and "keyid" the issuer's key identifier.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself when issuer is null).
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              long serial, bool authority) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // A client whose clock runs up to an hour behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), kValidSeconds);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // When self-signed, the issuer's name is read back from this same certificate, so the subject
  // has to be filled in first.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // The order matters for a self-signed certificate: the second call looks up the identifier that
  // the first has just added.
  bool ok = addExtension(c, signer, NID_subject_key_identifier, "hash") &&
            addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients match the host against the alternative names; an address in the URL needs the IP
    // entry, since a DNS entry does not cover it.
    ok = ok && addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, so 0 is failure.
  if (!ok || X509_sign(c, issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(length));
}

// Works like the overload above; with no cipher or passphrase given, the key is written
// unencrypted.
std::string pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Paces one flow like a line of a given rate: never faster. Time spent behind the pace (a busy
// machine holding the thread up) earns credit for at most kCatchUp, so the flow goes on at the
// pace afterwards instead of bursting to catch up, which would flatter the receiver's figure.
class Pacer {
 public:
  // Megabits become bytes: 80 gives 80 * 1e6 / 8 = 10,000,000 bytes per second.
  explicit Pacer(double mbps) : bytesPerSecond_(mbps * 1e6 / 8) {}

  // Waits for the next bytes' turn; then how many may move at once, from `least` to `most`.
  // Short waits (one record's time at the pace): a stop shuts the socket, which ends the flow.
  uint64_t wait(uint64_t least, uint64_t most) {
    if (bytesPerSecond_ <= 0) return most;
    steady_clock::time_point now = steady_clock::now();
    // Pulling next_ forward drops the older credit. At 80 Mbit/s the 20 ms kept are worth 200,000
    // bytes.
    if (next_ < now - kCatchUp) next_ = now - kCatchUp;
    if (next_ > now) {
      std::this_thread::sleep_until(next_);
      now = steady_clock::now();
    }
    const auto owed = static_cast<uint64_t>(
        std::chrono::duration<double>(now - next_).count() * bytesPerSecond_);
    // At 10 MB/s, being 5 ms late allows 50,000 bytes. Being 0.1 ms late allows only 1,000, which
    // is raised to `least`; moved() charges the surplus to the next wait. Callers must keep
    // `least` no greater than `most`, as std::clamp requires.
    return std::clamp(owed, least, most);
  }

  // Must follow wait() with the bytes really moved, since wait() itself charges nothing. The step
  // is added to next_, not to the present time, so lateness still counts as credit: 16384 bytes at
  // 10 MB/s advance it by about 1.64 ms.
  void moved(uint64_t bytes) {
    if (bytesPerSecond_ <= 0) return;
    next_ += std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
  }

 private:
  double bytesPerSecond_;  // 0: no pace
  steady_clock::time_point next_ = steady_clock::now();  // when the next byte may move
};

bool sendAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    // SSL_write takes an int length, so a large size is handed over in pieces of at most 1 MiB.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// `length` is what the reply promises; a stalled or cut body delivers less. Without the close
// header, HTTP/1.1 keeps the connection open.
std::string replyHead(int status, uint64_t length, std::string_view type, bool close) {
  return "HTTP/1.1 " + std::to_string(status) + " Stand-in\r\nContent-Type: " +
         std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

// The value of header `name` in a request head; empty when absent.
std::string headerIn(std::string_view head, std::string_view name) {
  size_t at = 0;
  // Starting at the first line break skips the request line. The first matching header wins.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    // The last header has no line break after it, because serve() cuts the head off before the
    // blank line; it then runs to the end.
    std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name)) {
      return std::string(trimAsciiSpace(line.substr(colon + 1)));
    }
  }
  return {};
}

// Counts a connection in `filling` while it moves a transfer's body.
class Filling {
 public:
  Filling(std::atomic<int>& filling, bool counted) : filling_(filling), counted_(counted) {
    if (counted_) ++filling_;
  }
  ~Filling() { end(); }
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;
  // Clearing the flag makes a second call harmless, so the destructor may follow an explicit end()
  // without counting down twice.
  void end() {
    if (counted_) --filling_;
    counted_ = false;
  }

 private:
  std::atomic<int>& filling_;
  bool counted_;
};

}  // namespace

// The authority signs itself with serial 1, then signs the server's certificate with serial 2. Its
// private key is not returned and is freed here, so the caller cannot issue further certificates
// from it.
Result<TestCA> makeTestCA() {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return Status::error(sslError("test CA"));
  Cert ca = makeCert(caKey.get(), "Quillon throw-away test CA", nullptr, caKey.get(), 1, true);
  if (!ca) return Status::error(sslError("test CA"));
  Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2, false);
  if (!server) return Status::error(sslError("test CA"));
  return TestCA{pem(ca.get()), pem(server.get()), pem(serverKey.get())};
}

// The serving thread leaves `fd` open; whoever joins the thread closes it afterwards. That keeps
// the descriptor's number from being reused while the destructor might still shut it down.
struct StandIn::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done = false;
};

StandIn::StandIn(const Behaviour& behaviour) : behaviour_(behaviour) {}

Result<std::unique_ptr<StandIn>> StandIn::start(const TestCA& ca, const Behaviour& behaviour) {
  // OpenSSL writes with write(), which raises SIGPIPE on a peer that has gone; a vanished client
  // must end its connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<StandIn> self(new StandIn(behaviour));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Status::error(sslError("stand-in"));
  // Handed over at once, so that each failed return below frees it through the destructor.
  self->ctx_ = ctx;
  Bio certBio(BIO_new_mem_buf(ca.serverCert.data(), static_cast<int>(ca.serverCert.size())));
  Bio keyBio(BIO_new_mem_buf(ca.serverKey.data(), static_cast<int>(ca.serverKey.size())));
  Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Status::error(sslError("stand-in certificate"));
  }

  // The port stays zero in the address, so the kernel picks a free one and getsockname reads it
  // back.
  self->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (self->fd_ < 0 ||
      ::bind(self->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(self->fd_, 64) != 0 ||
      ::getsockname(self->fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Status::error(std::string("stand-in listener: ") + std::strerror(errno));
  }
  self->port_ = ntohs(address.sin_port);
  // Started last, when the listener and port are set. The raw pointer stays valid because the
  // destructor joins this thread.
  self->acceptor_ = std::thread([raw = self.get()] { raw->acceptLoop(); });
  return self;
}

StandIn::~StandIn() {
  std::list<std::unique_ptr<Connection>> open;
  {
    MutexLock guard(lock_);
    stop_ = true;
    // Shutting a socket makes a blocked SSL_read or SSL_write return, which lets its thread
    // finish.
    for (auto& c : open_) ::shutdown(c->fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Once the acceptor has ended, nothing else adds to or removes from the list.
  if (acceptor_.joinable()) acceptor_.join();
  {
    MutexLock guard(lock_);
    // The list is emptied under the lock but joined outside it: serving threads take the same lock
    // in behaviour() and waitUntil(), so joining while holding it could deadlock.
    open.swap(open_);
  }
  for (auto& c : open) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->thread.join();
    ::close(c->fd);
  }
  if (fd_ >= 0) ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string StandIn::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void StandIn::setBehaviour(const Behaviour& behaviour) {
  MutexLock guard(lock_);
  behaviour_ = behaviour;
}

Behaviour StandIn::behaviour() const {
  MutexLock guard(lock_);
  return behaviour_;
}

// A deadline of time_point::max() means waiting for the stop alone. If the stop and the deadline
// coincide, the stop wins.
bool StandIn::waitUntil(steady_clock::time_point until) {
  MutexLock guard(lock_);
  stopped_.wait_until(guard, until, [this]() QUILLON_REQUIRES(lock_) { return stop_; });
  return !stop_;
}

void StandIn::acceptLoop() {
  for (;;) {
    {
      MutexLock guard(lock_);
      if (stop_) return;
      // Finished connections are joined here, so a long benchmark does not pile them up.
      for (auto it = open_.begin(); it != open_.end();) {
        // `done` is set after the thread's last use of the lock, so joining while holding it
        // cannot deadlock.
        if ((*it)->done) {
          (*it)->thread.join();
          ::close((*it)->fd);
          it = open_.erase(it);
        } else {
          ++it;
        }
      }
    }
    pollfd p{fd_, POLLIN, 0};
    // The destructor does not shut the listening socket, so the timeout is what brings the loop
    // back to test stop_.
    if (::poll(&p, 1, static_cast<int>(kAcceptPoll.count())) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the TLS handshake, so a client that then refuses the certificate counts too.
    ++connections_;
    MutexLock guard(lock_);
    // The stop may have come during the poll or the accept, after the test at the top.
    if (stop_) {
      ::close(client);
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = client;
    Connection* raw = connection.get();
    // The lock is held until the thread is stored, so nobody finds an entry in the list whose
    // thread is not yet set.
    open_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      raw->done = true;
    });
  }
}

void StandIn::serve(Connection& connection) {
  Ssl ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
  // Has to precede the handshake, as a TLS 1.3 server sends its tickets when the handshake
  // completes.
  if (ssl && !behaviour().resumeSessions) SSL_set_num_tickets(ssl.get(), 0);
  if (!ssl || SSL_set_fd(ssl.get(), connection.fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  // Shared by the connections and only read. Its size matches the cap on one piece, so a write
  // stays within it.
  static const std::string kFiller(kBurst, 'q');
  // Outlives a single request: bytes read past one request's end are the start of the next.
  std::string buffer;
  char chunk[kChunk];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kHeaderLimit) return;
      const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    const Behaviour b = behaviour();
    const std::string_view requestLine(head.data(), head.find("\r\n"));
    const size_t space = requestLine.find(' ');
    // The target lies between the first and last spaces: "GET /__down?bytes=5 HTTP/1.1" gives
    // "/__down?bytes=5", and the path below drops the query.
    const std::string target(
        requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1));
    const std::string path = target.substr(0, target.find('?'));

    // The request body: read at the pace (and counted) for /__up, at once for anything else.
    const bool upload = path == "/__up";
    const uint64_t length = std::strtoull(headerIn(head, "content-length").c_str(), nullptr, 10);
    // Part of the body may have arrived with the head. With 3000 bytes buffered and a length of
    // 1000, 1000 are taken and 2000 stay for the next request.
    uint64_t read = std::min<uint64_t>(buffer.size(), length);
    buffer.erase(0, read);
    if (upload) received_ += read;
    Pacer reading(upload ? b.mbps : 0);
    Filling uploading(filling_, upload && read < length);
    while (read < length) {
      // Tested before the subtraction below, which would otherwise wrap around; bytes that came
      // with the head may already exceed the limit.
      if (upload && b.stallUpAfter && read >= *b.stallUpAfter) {
        waitUntil(steady_clock::time_point::max());
        return;
      }
      uint64_t most = std::min<uint64_t>(kBurst, length - read);
      if (upload && b.stallUpAfter) most = std::min(most, *b.stallUpAfter - read);
      // Whatever is due is read before the next wait, record by record.
      const uint64_t allowed = reading.wait(std::min<uint64_t>(sizeof chunk, most), most);
      for (uint64_t taken = 0; taken < allowed;) {
        // Asking for no more than remains allowed keeps the read from running into the next
        // request.
        const int n = SSL_read(ssl.get(), chunk,
                               static_cast<int>(std::min<uint64_t>(sizeof chunk, allowed - taken)));
        if (n <= 0) return;
        reading.moved(static_cast<uint64_t>(n));
        taken += static_cast<uint64_t>(n);
        read += static_cast<uint64_t>(n);
        if (upload) received_ += static_cast<uint64_t>(n);
      }
    }

    // Ended before the reply's delay, so an upload that only awaits its answer no longer holds up
    // small requests.
    uploading.end();

    uint64_t bytes = 0;
    if (path == "/__down") {
      const Result<Url> url = Url::parse("https://stand-in" + target);
      bytes = url.ok() ? std::strtoull(queryValue(url->query(), "bytes").c_str(), nullptr, 10) : 0;
    }
    // 1000 bytes is still small; 1001 is a transfer.
    const bool small = path == "/__down" && bytes <= kSmallRequestBytes;
    // The queue is judged as the request arrives: data queued before it delays its reply.
    const std::chrono::milliseconds wait =
        b.firstByteDelay + (small && filling_ > 0 ? b.queueDelay : std::chrono::milliseconds(0));
    if (wait.count() > 0 && !waitUntil(steady_clock::now() + wait)) return;
    if (small) ++small_;
    if (path == "/__down") {
      const std::string replyStart =
          replyHead(b.status, bytes, "application/octet-stream", b.closeAfterReply);
      if (!sendAll(ssl.get(), replyStart.data(), replyStart.size())) return;
      // Created after the delay, so waiting for the first byte earns no credit.
      Pacer sending(b.mbps);
      // Covers the stall below as well: a stalled download keeps delaying small requests until the
      // stop.
      Filling downloading(filling_, !small);
      uint64_t sent = 0;
      while (sent < bytes) {
        // The head promised the full length, so the client sees a short body. With no pace and
        // cutAfter at 20000, one piece of 20000 bytes goes out and the next turn returns. A limit
        // at or above `bytes` has no effect.
        if (b.cutAfter && sent >= *b.cutAfter) return;
        if (b.stallDownAfter && sent >= *b.stallDownAfter) {
          waitUntil(steady_clock::time_point::max());
          return;
        }
        uint64_t most = std::min<uint64_t>(kBurst, bytes - sent);
        if (b.cutAfter) most = std::min(most, *b.cutAfter - sent);
        if (b.stallDownAfter) most = std::min(most, *b.stallDownAfter - sent);
        const uint64_t piece = sending.wait(std::min<uint64_t>(kChunk, most), most);
        if (!sendAll(ssl.get(), kFiller.data(), static_cast<size_t>(piece))) return;
        sending.moved(piece);
        sent += piece;
        sent_ += piece;
      }
    } else {
      const std::string_view body = upload ? kUploadReply : kOtherReply;
      const std::string reply =
          replyHead(b.status, body.size(), "application/json", b.closeAfterReply) +
          std::string(body);
      if (!sendAll(ssl.get(), reply.data(), reply.size())) return;
    }
    if (b.closeAfterReply) {
      // Sends TLS's closing alert, which tells the client this is a proper end; the socket itself
      // is closed once the thread is joined.
      SSL_shutdown(ssl.get());
      return;
    }
  }
}

}  // namespace quillon::speedstand
