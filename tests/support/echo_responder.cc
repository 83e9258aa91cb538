#include "support/echo_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <thread>

#include "platform/posix.h"
#include "support/sandbox.h"

namespace quillon::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDevice[] = "qecho0";
constexpr char kPingGroupRange[] = "/proc/sys/net/ipv4/ping_group_range";
constexpr size_t kPacketLimit = 2048;
constexpr int kReplyPriority = 10;

struct Due {
  Clock::time_point at;
  std::string packet;
  Clock::time_point received;
  std::string address;
  size_t index;  // in the address's record
  bool operator>(const Due& other) const { return at > other.at; }
};

uint16_t checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 == 1) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

sockaddr ipv4(const char* dotted) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, dotted, &address.sin_addr);
  sockaddr generic;
  std::memcpy(&generic, &address, sizeof address);
  return generic;
}

// Gives the device its address, brings it up and routes the default through it. By ioctl, not
// by `ip`: tests put fake tools first on PATH.
Status configure() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", errno);
  ifreq request{};
  std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
  const auto step = [&](unsigned long call, void* argument, const char* what) {
    if (::ioctl(fd, call, argument) == 0) return Status();
    return systemError(what, errno);
  };
  Status s;
  request.ifr_addr = ipv4(kSandboxLocal);
  if (s.ok()) s = step(SIOCSIFADDR, &request, "address");
  request.ifr_netmask = ipv4("255.255.255.0");
  if (s.ok()) s = step(SIOCSIFNETMASK, &request, "netmask");
  request.ifr_flags = IFF_UP | IFF_RUNNING;
  if (s.ok()) s = step(SIOCSIFFLAGS, &request, "up");
  rtentry route{};
  route.rt_dst = ipv4("0.0.0.0");
  route.rt_genmask = ipv4("0.0.0.0");
  route.rt_gateway = ipv4(kSandboxGateway);
  route.rt_flags = RTF_UP | RTF_GATEWAY;
  route.rt_dev = const_cast<char*>(kDevice);
  if (s.ok()) s = step(SIOCADDRT, &route, "default route");
  ::close(fd);
  return s;
}

// The dotted IPv4 `text` in network order; nothing when it is not one.
std::optional<uint32_t> networkAddress(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

Status notAnAddress(const std::string& text) {
  return Status::error("echo responder: not an IPv4 address: " + text);
}

}  // namespace

struct EchoResponder::State {
  int tun = -1;
  int wakeRead = -1, wakeWrite = -1;
  std::mt19937 random;
  std::thread thread;
  mutable std::mutex lock;
  std::map<uint32_t, EchoBehaviour> behaviours;  // by address in network order; guarded by lock
  std::map<std::string, std::vector<RespondedEcho>> records;  // guarded by lock

  ~State() {
    if (tun >= 0) ::close(tun);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  // The reply to `packet` when it is an echo request to one of ours, with its delay; or nothing.
  std::optional<Due> answer(const unsigned char* packet, size_t size, Clock::time_point now) {
    if (size < sizeof(iphdr)) return std::nullopt;
    iphdr ipHeader;
    std::memcpy(&ipHeader, packet, sizeof ipHeader);
    const size_t headerSize = ipHeader.ihl * 4u;
    if (ipHeader.version != 4 || ipHeader.protocol != IPPROTO_ICMP ||
        size < headerSize + sizeof(icmphdr)) {
      return std::nullopt;
    }
    icmphdr icmp;
    std::memcpy(&icmp, packet + headerSize, sizeof icmp);
    if (icmp.type != ICMP_ECHO) return std::nullopt;
    EchoBehaviour b;
    {
      std::lock_guard guard(lock);
      const auto behaviour = behaviours.find(ipHeader.daddr);
      if (behaviour == behaviours.end()) return std::nullopt;
      b = behaviour->second;
    }

    RespondedEcho done;
    done.seq = ntohs(icmp.un.echo.sequence);
    done.answered = std::uniform_real_distribution<double>(0, 1)(random) >= b.loss;
    if (done.answered) {
      done.delayMs = std::max(
          0.0, b.delayMs + std::uniform_real_distribution<double>(-b.jitterMs, b.jitterMs)(random));
    }
    size_t index;
    {
      std::lock_guard guard(lock);
      std::vector<RespondedEcho>& record = records[b.address];
      index = record.size();
      record.push_back(done);
    }
    if (!done.answered) return std::nullopt;

    std::string reply(reinterpret_cast<const char*>(packet), size);
    auto* bytes = reinterpret_cast<unsigned char*>(reply.data());
    // Source and destination swap: the header's checksum stays as it was.
    std::memcpy(bytes + 12, packet + 16, 4);
    std::memcpy(bytes + 16, packet + 12, 4);
    unsigned char* message = bytes + headerSize;
    message[0] = ICMP_ECHOREPLY;
    message[2] = message[3] = 0;
    const uint16_t sum = checksum(message, size - headerSize);
    message[2] = static_cast<unsigned char>(sum >> 8);
    message[3] = static_cast<unsigned char>(sum & 0xff);
    return Due{now + std::chrono::microseconds(static_cast<int64_t>(done.delayMs * 1000)),
               std::move(reply), now, b.address, index};
  }

  void run() {
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    unsigned char packet[kPacketLimit];
    while (true) {
      int timeout = -1;
      if (!due.empty()) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(due.top().at - Clock::now());
        // poll counts in whole milliseconds: the last part of a wait, under one, is spun.
        timeout = static_cast<int>(std::max<int64_t>(0, left.count() / 1000));
      }
      pollfd fds[2] = {{wakeRead, POLLIN, 0}, {tun, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready > 0 && fds[0].revents != 0) return;
      if (ready > 0 && fds[1].revents != 0) {
        const ssize_t n = ::read(tun, packet, sizeof packet);
        if (n > 0) {
          if (auto reply = answer(packet, static_cast<size_t>(n), Clock::now())) {
            due.push(std::move(*reply));
          }
        }
      }
      while (!due.empty() && due.top().at <= Clock::now()) {
        const Due& reply = due.top();
        // The delay the echo actually got: on a busy machine this thread may wake late. Taken
        // before the write, which hands the reply to the receiver at once: the thread may lose the
        // core to it right after.
        const double delayMs =
            std::chrono::duration<double, std::milli>(Clock::now() - reply.received).count();
        // A write refused by the device is a reply lost on the way, as on a real line.
        (void)::write(tun, reply.packet.data(), reply.packet.size());
        {
          std::lock_guard guard(lock);
          records[reply.address][reply.index].delayMs = delayMs;
        }
        due.pop();
      }
    }
  }
};

RecordFigures recordFigures(const std::vector<RespondedEcho>& record) {
  RecordFigures f;
  std::vector<double> delays;
  double differences = 0;
  const RespondedEcho* previous = nullptr;
  for (const RespondedEcho& e : record) {
    ++f.received;
    if (!e.answered) continue;
    ++f.answered;
    delays.push_back(e.delayMs);
    if (previous) differences += std::fabs(e.delayMs - previous->delayMs);
    previous = &e;
  }
  if (delays.empty()) return f;
  std::sort(delays.begin(), delays.end());
  const size_t n = delays.size();
  f.medianMs = n % 2 == 1 ? delays[n / 2] : (delays[n / 2 - 1] + delays[n / 2]) / 2;
  if (n > 1) f.jitterMs = differences / static_cast<double>(n - 1);
  return f;
}

Status allowPingSockets(bool allow) {
  // A kernel setting, not a file: written in place, never through a rename.
  const int fd = ::open(kPingGroupRange, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return systemError("ping_group_range", errno);
  const bool written = writeAll(fd, allow ? "0 2147483647\n" : "1 0\n");
  const int err = errno;
  ::close(fd);
  if (!written) return systemError("ping_group_range", err);
  return {};
}

Result<std::unique_ptr<EchoResponder>> EchoResponder::start(std::vector<EchoBehaviour> behaviours,
                                                            uint32_t seed) {
  if (!inSandbox()) return Status::error("echo responder: runs only under tests/sandbox");
  auto state = std::make_unique<State>();
  state->random.seed(seed);
  for (EchoBehaviour& b : behaviours) {
    const std::optional<uint32_t> address = networkAddress(b.address);
    if (!address) return notAnAddress(b.address);
    state->behaviours[*address] = std::move(b);
  }
  state->tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (state->tun < 0) return systemError("echo responder: open /dev/net/tun", errno);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
  if (::ioctl(state->tun, TUNSETIFF, &request) != 0) {
    return systemError("echo responder: create " + std::string(kDevice), errno);
  }
  if (Status s = configure(); !s.ok()) return Status::error("echo responder: " + s.message());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return systemError("echo responder", errno);
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];
  State* s = state.get();
  state->thread = std::thread([s] { s->run(); });
  // Replies leave on time even while the machine is busy; where that is not allowed (a user
  // namespace), the record still holds the delays they actually got.
  sched_param priority{};
  priority.sched_priority = kReplyPriority;
  (void)::pthread_setschedparam(state->thread.native_handle(), SCHED_FIFO, &priority);
  return std::unique_ptr<EchoResponder>(new EchoResponder(std::move(state)));
}

EchoResponder::EchoResponder(std::unique_ptr<State> state) : state_(std::move(state)) {}

EchoResponder::~EchoResponder() {
  const char byte = 0;
  // The pipe is ours and empty: the write cannot block or fail.
  (void)::write(state_->wakeWrite, &byte, 1);
  state_->thread.join();
}

Status EchoResponder::setBehaviour(EchoBehaviour behaviour) {
  const std::optional<uint32_t> address = networkAddress(behaviour.address);
  if (!address) return notAnAddress(behaviour.address);
  std::lock_guard guard(state_->lock);
  state_->behaviours[*address] = std::move(behaviour);
  return {};
}

std::vector<RespondedEcho> EchoResponder::record(const std::string& address) const {
  std::lock_guard guard(state_->lock);
  const auto it = state_->records.find(address);
  return it == state_->records.end() ? std::vector<RespondedEcho>{} : it->second;
}

}  // namespace quillon::testing
