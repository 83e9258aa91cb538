// The program behind bench/http_server.sh.
//
//   bench_http_server serve BODYFILE   serves BODYFILE's bytes as JSON on /bench from a free
//                                      loopback port, printed on the first line of output
//   bench_http_server freeport         prints a loopback port that is free right now
//   bench_http_server idle PORT N      opens N keep-alive connections to PORT, sends one request
//                                      on each and reads its reply, prints "ready", then holds
//                                      them open until standard input closes
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quillon::HttpRequest;
using quillon::HttpResponse;

constexpr const char* kHost = "127.0.0.1";

int serve(const char* bodyFile) {
  std::ifstream in(bodyFile, std::ios::binary);
  if (!in) {
    std::cerr << "read " << bodyFile << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string body = text.str();

  auto listener = quillon::Listener::bind(kHost, 0);
  if (!listener.ok()) {
    std::cerr << listener.message() << "\n";
    return 1;
  }
  std::cout << listener->port() << std::endl;
  quillon::Router router;
  router.handle("/bench", [&body](HttpRequest&, HttpResponse& res) {
    res.setHeader("Content-Type", "application/json");
    res.send(200, body);
  });
  quillon::HttpServer server(std::move(*listener), std::move(router));
  auto status = server.serve();
  if (!status.ok()) {
    std::cerr << status.message() << "\n";
    return 1;
  }
  return 0;
}

int freePort() {
  auto listener = quillon::Listener::bind(kHost, 0);
  if (!listener.ok()) {
    std::cerr << listener.message() << "\n";
    return 1;
  }
  std::cout << listener->port() << "\n";
  return 0;
}

int idle(int port, int count) {
  const std::string request = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHost, &addr.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      std::cerr << "connection " << i << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // The whole reply fits one read on loopback; the connection then sits idle.
    char reply[4096];
    if (::recv(fd, reply, sizeof reply, 0) <= 0) {
      std::cerr << "connection " << i << ": no reply\n";
      return 1;
    }
    fds.push_back(fd);
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "freeport" && argc == 2) return freePort();
  if (mode == "idle" && argc == 4) return idle(std::atoi(argv[2]), std::atoi(argv[3]));
  std::cerr << "usage: bench_http_server serve BODYFILE | freeport | idle PORT N\n";
  return 2;
}
