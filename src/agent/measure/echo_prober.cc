#include "measure/echo_prober.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "history/latency_probes.h"
#include "measure/echo_window.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/posix.h"
#include "platform/process.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kEchoPayloadBytes = 16;
constexpr size_t kReceiveBufferBytes = 1500;
// The default route is read again this often: a new network brings a new gateway.
constexpr milliseconds kRouteCheckPeriod{10000};
// Lost echoes are remembered this long, so that a reply coming after all is counted as late.
constexpr milliseconds kLateMemory{30000};
// `ping` prints an echo's line after it sends the next one or gets the reply: its lines are
// awaited a little past the time-out, since its own round trip decides answered or late.
constexpr milliseconds kPingLineGrace{250};
// A `ping` that ended is started again after this; sooner ends double it, up to the longest.
constexpr milliseconds kPingRestartDelay{1000};
constexpr milliseconds kPingLongestRestartDelay{60000};
constexpr milliseconds kPingSteadyRun{10000};
constexpr size_t kPingLineLimit = 4096;
// Echoes wait for their window this long at most (telemetry may not take windows while the agent
// is not paired); older ones are dropped.
constexpr size_t kMostEchoesKept = 20000;

enum class Outcome { kPending, kAnswered, kLost };

struct Echo {
  uint32_t generation = 0;  // of the `ping` that sent it: each new one counts from 1 again
  uint16_t seq = 0;
  Clock::time_point sentAt;
  double unixSentAt = 0;
  int64_t second = 0;  // the second it is reported in
  Outcome outcome = Outcome::kPending;
  double rttMs = 0;
};

// A `ping` reading for one target.
struct PingChild {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // a line not yet ended
  Clock::time_point startedAt;
};

struct Probe {
  EchoTarget target;
  in_addr address{};
  std::deque<Echo> echoes;  // in the order registered
  struct Lost {
    uint32_t generation;
    uint16_t seq;
    Clock::time_point sentAt;
  };
  std::deque<Lost> recentlyLost;
  uint32_t late = 0;  // late replies since the last window
  uint16_t nextSeq = 0;
  uint32_t generation = 0;
  // The `ping` path: the child, and when to start the next one when there is none.
  PingChild ping;
  Clock::time_point restartAt;
  milliseconds restartDelay = kPingRestartDelay;
};

struct SecondCounts {
  uint32_t resolversSent = 0;
  uint32_t resolversAnswered = 0;
  uint32_t gatewaySent = 0;
  uint32_t gatewayAnswered = 0;
  uint32_t pending = 0;
};

void stopPing(PingChild& ping) {
  if (ping.pid > 0) {
    ::kill(-ping.pid, SIGKILL);
    int status;
    while (::waitpid(ping.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (ping.fd >= 0) ::close(ping.fd);
  ping = PingChild{};
}

// The number after `key` in `line`, with a decimal point or comma.
std::optional<double> numberAfter(const std::string& line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string digits;
  for (size_t i = at + key.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if ((c == '.' || c == ',') && !digits.empty()) {
      digits += '.';
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  return std::strtod(digits.c_str(), nullptr);
}

std::string pingInterval(milliseconds interval) {
  if (interval.count() % 1000 == 0) return std::to_string(interval.count() / 1000);
  return fmt::format("{}.{:03}", interval.count() / 1000, interval.count() % 1000);
}

}  // namespace

struct EchoProber::State {
  EchoProberOptions options;
  EchoPath path = EchoPath::kDatagram;
  int socket = -1;  // the datagram path
  int wakeRead = -1, wakeWrite = -1;
  std::jthread thread;

  mutable Mutex lock;
  std::vector<Probe> probes QUILLON_GUARDED_BY(lock);  // the resolvers, then the gateway if any
  std::map<int64_t, SecondCounts> seconds QUILLON_GUARDED_BY(lock);
  int64_t lastReported QUILLON_GUARDED_BY(lock) = 0;
  EchoSnapshot last QUILLON_GUARDED_BY(lock);
  std::map<std::string, std::pair<uint64_t, uint64_t>> totals QUILLON_GUARDED_BY(lock);

  ~State() {
    if (socket >= 0) ::close(socket);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  milliseconds lossWait() const {
    return path == EchoPath::kPing ? kEchoLossTimeout + kPingLineGrace : kEchoLossTimeout;
  }

  static Probe probeFor(const std::string& address, EchoTargetKind kind) {
    Probe p;
    p.target = {address, kind};
    ::inet_pton(AF_INET, address.c_str(), &p.address);
    return p;
  }

  // Reads the default gateway; a change replaces the gateway target.
  void checkGateway() {
    const Result<std::string> table = readFile(options.routeTablePath);
    const std::string gateway = table.ok() ? defaultGateway(*table) : std::string();
    MutexLock guard(lock);
    const bool has = probes.back().target.kind == EchoTargetKind::kGateway;
    if (has && probes.back().target.address == gateway) return;
    if (has) {
      stopPing(probes.back().ping);
      probes.pop_back();
    }
    if (!gateway.empty()) probes.push_back(probeFor(gateway, EchoTargetKind::kGateway));
  }

  void registerEcho(Probe& p, uint16_t seq, Clock::time_point sentAt, double unixSentAt)
      QUILLON_REQUIRES(lock) {
    Echo e;
    e.generation = p.generation;
    e.seq = seq;
    e.sentAt = sentAt;
    e.unixSentAt = unixSentAt;
    // A second already reported stays as reported: a `ping` line can name an echo late.
    e.second = std::max(static_cast<int64_t>(std::floor(unixSentAt)), lastReported + 1);
    SecondCounts& counts = seconds[e.second];
    ++(p.target.kind == EchoTargetKind::kGateway ? counts.gatewaySent : counts.resolversSent);
    ++counts.pending;
    p.echoes.push_back(e);
    if (p.echoes.size() > kMostEchoesKept) {
      if (p.echoes.front().outcome == Outcome::kPending)
        settle(p, p.echoes.front(), Outcome::kLost, 0);
      p.echoes.pop_front();
    }
  }

  void settle(Probe& p, Echo& e, Outcome outcome, double rttMs) QUILLON_REQUIRES(lock) {
    e.outcome = outcome;
    e.rttMs = rttMs;
    const auto counts = seconds.find(e.second);
    if (counts != seconds.end()) {
      --counts->second.pending;
      if (outcome == Outcome::kAnswered) {
        ++(p.target.kind == EchoTargetKind::kGateway ? counts->second.gatewayAnswered
                                                     : counts->second.resolversAnswered);
      }
    }
    if (outcome == Outcome::kLost) p.recentlyLost.push_back({e.generation, e.seq, e.sentAt});
  }

  // The latest echo `seq` of the current generation, or null.
  static Echo* find(Probe& p, uint16_t seq) {
    for (auto it = p.echoes.rbegin(); it != p.echoes.rend(); ++it) {
      if (it->seq == seq && it->generation == p.generation) return &*it;
    }
    return nullptr;
  }

  // An echo answered after `rttMs`: answered within the time-out, else late.
  void reply(Probe& p, uint16_t seq, double rttMs) QUILLON_REQUIRES(lock) {
    if (Echo* e = find(p, seq); e && e->outcome == Outcome::kPending) {
      if (rttMs <= static_cast<double>(kEchoLossTimeout.count())) {
        settle(p, *e, Outcome::kAnswered, rttMs);
      } else {
        settle(p, *e, Outcome::kLost, 0);
        ++p.late;
      }
      return;
    }
    // A duplicate of an answered echo counts for nothing; the first reply to a lost one is late.
    for (auto it = p.recentlyLost.begin(); it != p.recentlyLost.end(); ++it) {
      if (it->seq != seq || it->generation != p.generation) continue;
      p.recentlyLost.erase(it);
      ++p.late;
      return;
    }
  }

  // Marks as lost every echo unanswered for the time-out at `now`.
  void expire(Clock::time_point now) QUILLON_REQUIRES(lock) {
    for (Probe& p : probes) {
      for (Echo& e : p.echoes) {
        if (e.outcome == Outcome::kPending && now - e.sentAt >= lossWait()) {
          settle(p, e, Outcome::kLost, 0);
        }
      }
      while (!p.recentlyLost.empty() && now - p.recentlyLost.front().sentAt > kLateMemory) {
        p.recentlyLost.pop_front();
      }
    }
  }

  // The seconds complete by `now`, taken out in ascending order.
  std::vector<EchoSecond> completeSeconds() QUILLON_REQUIRES(lock) {
    // A `ping` line names an echo up to an interval after it went out.
    const double lag = path == EchoPath::kPing
                           ? std::ceil(static_cast<double>(options.interval.count()) / 1000) + 1
                           : 0;
    const auto nowSecond = static_cast<int64_t>(std::floor(unixNow() - lag));
    std::vector<EchoSecond> done;
    while (!seconds.empty()) {
      const auto& [second, counts] = *seconds.begin();
      if (second >= nowSecond || counts.pending > 0) break;
      EchoSecond s;
      s.second = second;
      s.resolversSent = counts.resolversSent;
      s.resolversAnswered = counts.resolversAnswered;
      if (counts.gatewaySent > 0) s.gatewayAnswered = counts.gatewayAnswered > 0;
      done.push_back(s);
      lastReported = second;
      seconds.erase(seconds.begin());
    }
    return done;
  }

  // The datagram path: one echo to every target.
  void sendRound(Clock::time_point now) QUILLON_REQUIRES(lock) {
    for (Probe& p : probes) {
      const uint16_t seq = p.nextSeq++;
      const double unix = unixNow();
      unsigned char packet[sizeof(icmphdr) + kEchoPayloadBytes] = {};
      icmphdr header{};
      header.type = ICMP_ECHO;
      header.un.echo.sequence = htons(seq);  // the kernel sets the id and the checksum
      std::memcpy(packet, &header, sizeof header);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = p.address;
      // A failed send (no route just now) is an echo that will not be answered: it is lost.
      (void)::sendto(socket, packet, sizeof packet, MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
      registerEcho(p, seq, now, unix);
    }
  }

  void readSocket() QUILLON_REQUIRES(lock) {
    unsigned char buffer[kReceiveBufferBytes];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    while (true) {
      sockaddr_in from{};
      iovec data{buffer, sizeof buffer};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < static_cast<ssize_t>(sizeof(icmphdr))) return;
      const auto now = Clock::now();
      // The kernel's time of arrival, so a late wake of this thread does not count as delay.
      std::optional<double> arrivedAt;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        arrivedAt = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      }
      icmphdr header;
      std::memcpy(&header, buffer, sizeof header);
      if (header.type != ICMP_ECHOREPLY) continue;
      const uint16_t seq = ntohs(header.un.echo.sequence);
      for (Probe& p : probes) {
        if (p.address.s_addr != from.sin_addr.s_addr) continue;
        // An echo no longer kept went out before its window closed: beyond the time-out.
        const Echo* e = find(p, seq);
        double rttMs = static_cast<double>(kEchoLossTimeout.count()) + 1;
        if (e) {
          rttMs = std::chrono::duration<double, std::milli>(now - e->sentAt).count();
          // The wall clock may have been set meanwhile: then the monotonic figure stands.
          const double stamped = arrivedAt ? (*arrivedAt - e->unixSentAt) * 1000 : -1;
          if (stamped >= 0 && stamped <= rttMs) rttMs = stamped;
        }
        reply(p, seq, rttMs);
      }
    }
  }

  // The `ping` path: one line of a target's `ping`.
  void pingLine(Probe& p, const std::string& line, Clock::time_point now) QUILLON_REQUIRES(lock) {
    const std::optional<double> seqNumber = numberAfter(line, "icmp_seq=");
    if (!seqNumber) return;
    const auto seq = static_cast<uint16_t>(static_cast<uint32_t>(*seqNumber));
    const std::optional<double> rtt = numberAfter(line, "time=");
    if (!find(p, seq)) {
      // `ping` sent it an interval before "no answer yet", a round trip before a reply.
      const milliseconds back =
          rtt ? milliseconds(static_cast<int64_t>(*rtt))
              : (line.find("no answer yet") != std::string::npos ? options.interval
                                                                 : milliseconds(0));
      const double unixSent = unixNow() - static_cast<double>(back.count()) / 1000;
      registerEcho(p, seq, now - back, unixSent);
    }
    if (rtt) reply(p, seq, *rtt);
  }

  void startPing(Probe& p, Clock::time_point now) {
    const std::vector<std::string> args = {
        "-n", "-O", "-i", pingInterval(options.interval), "-W", "2", p.target.address};
    Result<ChildWithOutput> child = startWithOutput(options.pingProgram, args);
    if (!child.ok()) {
      p.restartAt = now + p.restartDelay;
      p.restartDelay = std::min(p.restartDelay * 2, kPingLongestRestartDelay);
      return;
    }
    ::fcntl(child->fd, F_SETFL, O_NONBLOCK);
    p.ping.pid = child->pid;
    p.ping.fd = child->fd;
    p.ping.startedAt = now;
    ++p.generation;
  }

  // Reads what a `ping` wrote; when it ended, reaps it and plans the next one.
  void readPing(Probe& p, Clock::time_point now) QUILLON_REQUIRES(lock) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(p.ping.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) break;
      p.ping.pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = p.ping.pending.find('\n')) != std::string::npos) {
        pingLine(p, p.ping.pending.substr(0, end), now);
        p.ping.pending.erase(0, end + 1);
      }
      // A line this long is not ping's: dropped.
      if (p.ping.pending.size() > kPingLineLimit) p.ping.pending.clear();
    }
    const bool steady = now - p.ping.startedAt >= kPingSteadyRun;
    stopPing(p.ping);
    p.restartDelay = steady ? kPingRestartDelay : p.restartDelay;
    p.restartAt = now + p.restartDelay;
    if (!steady) p.restartDelay = std::min(p.restartDelay * 2, kPingLongestRestartDelay);
  }

  void run(std::stop_token stop);
};

void EchoProber::State::run(std::stop_token stop) {
  auto nextSend = Clock::now();
  auto nextRouteCheck = nextSend;
  std::vector<pollfd> fds;
  std::vector<size_t> pingOf;  // the probe of each `ping` fd, after the wake pipe
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    if (now >= nextRouteCheck) {
      checkGateway();
      nextRouteCheck = now + kRouteCheckPeriod;
    }
    std::vector<EchoSecond> done;
    Clock::time_point wakeAt;
    {
      MutexLock guard(lock);
      // The socket is read only here, not woken for: the kernel stamps each reply's arrival, so
      // the round trips need no prompt read, and one wake an interval serves every target.
      if (path == EchoPath::kDatagram) readSocket();
      if (path == EchoPath::kDatagram && now >= nextSend) {
        sendRound(now);
        const auto missed = (now - nextSend) / options.interval;
        nextSend += (missed + 1) * options.interval;
      }
      if (path == EchoPath::kPing) {
        for (Probe& p : probes) {
          if (p.ping.pid < 0 && now >= p.restartAt) startPing(p, now);
        }
      }
      expire(now);
      done = completeSeconds();

      wakeAt = path == EchoPath::kDatagram ? nextSend : now + kRouteCheckPeriod;
      fds.clear();
      pingOf.clear();
      fds.push_back({wakeRead, POLLIN, 0});
      for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& p = probes[i];
        for (const Echo& e : p.echoes) {
          if (e.outcome == Outcome::kPending) wakeAt = std::min(wakeAt, e.sentAt + lossWait());
        }
        if (path != EchoPath::kPing) continue;
        if (p.ping.fd >= 0) {
          fds.push_back({p.ping.fd, POLLIN, 0});
          pingOf.push_back(i);
        } else {
          wakeAt = std::min(wakeAt, p.restartAt);
        }
      }
      // Seconds still waiting to be reported are checked at least once a second.
      if (!seconds.empty()) wakeAt = std::min(wakeAt, now + milliseconds(1000));
    }
    if (options.onSecond) {
      for (const EchoSecond& s : done) options.onSecond(s);
    }
    const auto wait = std::chrono::ceil<milliseconds>(wakeAt - Clock::now()).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (ready <= 0) continue;
    if (fds[0].revents != 0) break;
    now = Clock::now();
    MutexLock guard(lock);
    for (size_t k = 0; k < pingOf.size(); ++k) {
      if (fds[k + 1].revents == 0) continue;
      // The gateway may have changed since the poll began.
      const size_t i = pingOf[k];
      if (i < probes.size() && probes[i].ping.fd == fds[k + 1].fd) readPing(probes[i], now);
    }
  }
  MutexLock guard(lock);
  for (Probe& p : probes) stopPing(p.ping);
}

Result<std::unique_ptr<EchoProber>> EchoProber::start(EchoProberOptions options) {
  auto state = std::make_unique<State>();
  if (options.resolvers.empty()) {
    for (const LatencyProbe& probe : kLatencyProbes) options.resolvers.push_back(probe.host);
  }
  {
    MutexLock guard(state->lock);
    for (const std::string& address : options.resolvers) {
      in_addr parsed{};
      if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        return Status::error("echo prober: not an IPv4 address: " + address);
      }
      state->probes.push_back(State::probeFor(address, EchoTargetKind::kResolver));
    }
  }
  std::string socketError;
  if (!options.forcePing) {
    state->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (state->socket < 0) socketError = errnoText(errno);
  }
  const int on = 1;
  if (state->socket >= 0 &&
      ::setsockopt(state->socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return systemError("echo prober: timestamps", errno);
  }
  if (state->socket < 0) {
    state->path = EchoPath::kPing;
    if (!lookPath(options.pingProgram)) {
      const std::string refused =
          socketError.empty() ? "" : "ICMP socket refused (" + socketError + ") and ";
      return Status::error("echo prober: " + refused + options.pingProgram + " not found");
    }
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return systemError("echo prober", errno);
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];
  state->options = std::move(options);
  State* s = state.get();
  try {
    state->thread = std::jthread([s](std::stop_token stop) { s->run(stop); });
  } catch (const std::system_error& e) {
    return Status::error(std::string("echo prober: ") + e.what());
  }
  return std::unique_ptr<EchoProber>(new EchoProber(std::move(state)));
}

EchoProber::EchoProber(std::unique_ptr<State> state) : state_(std::move(state)) {}

EchoProber::~EchoProber() {
  state_->thread.request_stop();
  const char byte = 0;
  // The pipe is ours and empty: the write cannot block or fail.
  (void)::write(state_->wakeWrite, &byte, 1);
  state_->thread.join();
}

EchoPath EchoProber::path() const { return state_->path; }

EchoSnapshot EchoProber::takeWindow() {
  State& s = *state_;
  MutexLock guard(s.lock);
  // Replies waiting in the socket are answers, not losses.
  if (s.path == EchoPath::kDatagram) s.readSocket();
  const auto now = Clock::now();
  s.expire(now);
  const auto cut = now - s.lossWait();
  EchoSnapshot window;
  std::vector<std::vector<EchoOutcome>> resolvers;
  for (Probe& p : s.probes) {
    std::vector<EchoOutcome> outcomes;
    std::deque<Echo> kept;
    for (const Echo& e : p.echoes) {
      if (e.outcome == Outcome::kPending || e.sentAt > cut) {
        kept.push_back(e);
        continue;
      }
      outcomes.push_back({e.unixSentAt, e.outcome == Outcome::kAnswered, e.rttMs});
    }
    std::stable_sort(
        outcomes.begin(), outcomes.end(),
        [](const EchoOutcome& a, const EchoOutcome& b) { return a.sentAt < b.sentAt; });
    p.echoes = std::move(kept);
    EchoTargetState target;
    target.target = p.target;
    target.window = echoFigures(outcomes);
    target.window.late = p.late;
    p.late = 0;
    auto& [sent, answered] = s.totals[p.target.address];
    sent += target.window.sent;
    answered += target.window.answered;
    target.sentTotal = sent;
    target.answeredTotal = answered;
    if (p.target.kind == EchoTargetKind::kResolver) {
      window.line.late += target.window.late;
      resolvers.push_back(std::move(outcomes));
    }
    window.targets.push_back(std::move(target));
  }
  const uint32_t late = window.line.late;
  window.line = lineFigures(resolvers);
  window.line.late = late;
  s.last = window;
  return window;
}

EchoSnapshot EchoProber::snapshot() const {
  MutexLock guard(state_->lock);
  return state_->last;
}

}  // namespace quillon
