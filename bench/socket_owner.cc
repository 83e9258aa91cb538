// What the servers' peer rule costs each accepted connection: the owner of its peer's socket
// looked up through the kernel's socket diagnostics (one netlink round trip), and for comparison
// through /proc/net/tcp, the fallback, whose cost grows with the sockets on the machine.
//
//   bench_socket_owner [RUNS]   looks the owner up RUNS times (default 2000) with 1 and with
//                               500 other open connections, prints the medians
//
// Loopback only; nothing leaves the machine.
#include "platform/socket_owner.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/listener.h"
#include "stats.h"

namespace {

constexpr int kCrowd = 500;

double nowUs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One connection to `listener`: the client's descriptor and the accepted one.
std::pair<int, int> connectTo(const quillon::Listener& listener) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(listener.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return {client, ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)};
}

// Median wall and CPU microseconds of one lookup of the peer of `accepted`.
void measure(const char* what, int runs, int accepted, quillon::OwnerSource source) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t size = sizeof local;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &size);
  size = sizeof remote;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &size);
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const double w0 = nowUs(CLOCK_MONOTONIC);
    const double c0 = nowUs(CLOCK_THREAD_CPUTIME_ID);
    const auto owner = quillon::tcpSocketOwner(remote, local, source);
    cpu.push_back(nowUs(CLOCK_THREAD_CPUTIME_ID) - c0);
    wall.push_back(nowUs(CLOCK_MONOTONIC) - w0);
    if (!owner.ok() || *owner != ::geteuid()) {
      std::fprintf(stderr, "%s: %s\n", what, owner.message().c_str());
      std::exit(1);
    }
  }
  std::printf("%-34s median %7.1f us wall, %7.1f us CPU; 90th percentile %7.1f us wall\n", what,
              quillon::bench::median(wall), quillon::bench::median(cpu),
              quillon::bench::percentile90(wall));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: bench_socket_owner [RUNS]\n");
    return 2;
  }
  auto listener = quillon::Listener::bind("127.0.0.1", 0);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.message().c_str());
    return 1;
  }
  const auto [client, accepted] = connectTo(*listener);
  measure("netlink, 1 connection", runs, accepted, quillon::OwnerSource::kNetlink);
  measure("/proc/net/tcp, 1 connection", runs, accepted, quillon::OwnerSource::kProcNet);
  std::vector<std::pair<int, int>> crowd;
  for (int i = 0; i < kCrowd; ++i) crowd.push_back(connectTo(*listener));
  measure("netlink, 501 connections", runs, accepted, quillon::OwnerSource::kNetlink);
  measure("/proc/net/tcp, 501 connections", runs / 10 + 1, accepted,
          quillon::OwnerSource::kProcNet);
  for (const auto& [a, b] : crowd) {
    ::close(a);
    ::close(b);
  }
  ::close(client);
  ::close(accepted);
  return 0;
}
