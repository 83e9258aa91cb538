// Load and latency client for bench/radio, on plain sockets so that the client's own work stays
// out of the figures.
//
//   bench_radio_client ttfb HOST PORT TARGET COUNT
//       COUNT requests one after another; prints the median and 90th percentile time from
//       connect to the first byte of the reply, in microseconds.
//   bench_radio_client hold HOST PORT TARGET COUNT SECONDS
//       COUNT requests at once, read and discarded; prints "ready" once every reply has sent its
//       first bytes, keeps reading for SECONDS, then prints the bytes received per connection.
//   bench_radio_client upload HOST PORT TARGET SIZE
//       POSTs SIZE zero bytes to TARGET from memory, as dd reads /dev/zero; prints the reply's
//       status line and the seconds from connect to the end of the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendRequest(int fd, const std::string& target) {
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
}

int ttfb(const std::string& host, int port, const std::string& target, int count) {
  std::vector<double> micros;
  char buf[65536];
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    int fd = connectTo(host, port);
    if (fd < 0 || !sendRequest(fd, target)) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    if (recv(fd, buf, sizeof buf, 0) <= 0) {
      std::fprintf(stderr, "no reply to request %d\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }
  std::sort(micros.begin(), micros.end());
  std::printf("median_us %.0f p90_us %.0f\n", micros[micros.size() / 2],
              micros[micros.size() * 9 / 10]);
  return 0;
}

int hold(const std::string& host, int port, const std::string& target, int count, int seconds) {
  std::vector<pollfd> fds;
  std::vector<long long> received(count, 0);
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(host, port);
    if (fd < 0 || !sendRequest(fd, target)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  char buf[65536];
  bool ready = false;
  Clock::time_point end = Clock::time_point::max();
  while (Clock::now() < end) {
    if (poll(fds.data(), fds.size(), 100) < 0) return 1;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection %zu ended early\n", i);
        return 1;
      }
      received[i] += n;
    }
    if (!ready &&
        std::all_of(received.begin(), received.end(), [](long long n) { return n > 0; })) {
      ready = true;
      std::printf("ready\n");
      std::fflush(stdout);
      end = Clock::now() + std::chrono::seconds(seconds);
    }
  }
  long long total = 0;
  for (long long n : received) total += n;
  std::printf("bytes_per_connection %lld\n", total / count);
  for (const pollfd& p : fds) close(p.fd);
  return 0;
}

int upload(const std::string& host, int port, const std::string& target, long long size) {
  auto start = Clock::now();
  int fd = connectTo(host, port);
  if (fd < 0) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  std::string header = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                       "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  if (send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
    std::fprintf(stderr, "sending the header failed\n");
    return 1;
  }
  static const std::vector<char> zeros(1 << 20);
  for (long long left = size; left > 0;) {
    size_t piece = static_cast<size_t>(std::min<long long>(left, zeros.size()));
    ssize_t n = send(fd, zeros.data(), piece, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early and close; its reply says why
    left -= n;
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  std::printf("%s %.6f\n", reply.substr(0, reply.find('\r')).c_str(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "ttfb") {
    return ttfb(args[1], std::atoi(args[2].c_str()), args[3], std::atoi(args[4].c_str()));
  }
  if (args.size() == 6 && args[0] == "hold") {
    return hold(args[1], std::atoi(args[2].c_str()), args[3], std::atoi(args[4].c_str()),
                std::atoi(args[5].c_str()));
  }
  if (args.size() == 5 && args[0] == "upload") {
    return upload(args[1], std::atoi(args[2].c_str()), args[3], std::atoll(args[4].c_str()));
  }
  std::fprintf(stderr,
               "usage: bench_radio_client ttfb HOST PORT TARGET COUNT\n"
               "       bench_radio_client hold HOST PORT TARGET COUNT SECONDS\n"
               "       bench_radio_client upload HOST PORT TARGET SIZE\n");
  return 2;
}
