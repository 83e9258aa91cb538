// A stand-in for the speed-test service over HTTPS, for tests and benchmarks only: it sends
// /__down bodies and reads /__up bodies at a set pace, waits a set delay before each reply's first
// byte (standing in for the round trip), counts the body bytes it moves, and can misbehave on
// request. Its certificate comes from a throw-away authority made at run time; callers trust that
// authority through setHttpTrustFile, never through the machine's store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "platform/result.h"

namespace quillon::speedstand {

// A certificate authority and a server certificate it signed for 127.0.0.1 and localhost, in PEM.
struct TestCA {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
};

// A fresh authority (P-256 keys, valid for a day). Error: "test CA: <OpenSSL's reason>".
Result<TestCA> makeTestCA();

inline constexpr uint64_t kSmallRequestBytes = 1000;

struct Behaviour {
  double mbps = 0;  // pace of both directions in 10^6 bits per second; 0: as fast as it can
  std::chrono::milliseconds firstByteDelay{0};  // before each reply's first byte
  // A bottleneck's queue: while any connection moves a transfer's body (a /__down of more than
  // kSmallRequestBytes, or an /__up with a body), a small request (a /__down of at most that
  // many) waits this long more before its reply, as if behind the transfer's queued data.
  std::chrono::milliseconds queueDelay{0};
  int status = 200;                             // of every reply
  bool closeAfterReply = false;                 // else connections are kept alive
  // When false, new connections get no session ticket, so no later handshake can skip the
  // certificate check by resuming the session.
  bool resumeSessions = true;
  // After this many body bytes of one /__down reply, or of one /__up request, the stand-in stops
  // sending or reading and leaves the connection open (a stalled line).
  std::optional<uint64_t> stallDownAfter;
  std::optional<uint64_t> stallUpAfter;
  // After this many body bytes of one /__down reply the connection is closed (a cut reply).
  std::optional<uint64_t> cutAfter;
};

class StandIn {
 public:
  // Listens on 127.0.0.1, an ephemeral port. Error: the socket's or OpenSSL's reason.
  static Result<std::unique_ptr<StandIn>> start(const TestCA& ca, const Behaviour& behaviour);
  ~StandIn();  // closes every connection and waits for their threads
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string baseURL() const;  // "https://127.0.0.1:<port>"
  // Applies to requests that arrive from now on.
  void setBehaviour(const Behaviour& behaviour);
  uint64_t bytesSent() const { return sent_; }          // /__down body bytes written
  uint64_t bytesReceived() const { return received_; }  // /__up body bytes read
  int connections() const { return connections_; }      // accepted so far
  int smallRequests() const { return small_; }          // small /__down requests answered

 private:
  struct Connection;
  explicit StandIn(const Behaviour& behaviour);
  void acceptLoop();
  void serve(Connection& connection);
  Behaviour behaviour() const;
  // Sleeps until `until` or the stop; false on the stop.
  bool waitUntil(std::chrono::steady_clock::time_point until);

  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable Mutex lock_;
  std::condition_variable_any stopped_;
  bool stop_ QUILLON_GUARDED_BY(lock_) = false;
  Behaviour behaviour_ QUILLON_GUARDED_BY(lock_);
  std::list<std::unique_ptr<Connection>> open_ QUILLON_GUARDED_BY(lock_);
  std::atomic<uint64_t> sent_ = 0;
  std::atomic<uint64_t> received_ = 0;
  std::atomic<int> connections_ = 0;
  std::atomic<int> small_ = 0;
  std::atomic<int> filling_ = 0;  // connections moving a transfer's body now
};

}  // namespace quillon::speedstand
