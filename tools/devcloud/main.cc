// quillon-devcloud [--port N]: the local development cloud on 127.0.0.1 (port 8780 by default;
// 0 picks a free one). Prints the address it listens on, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devcloud.h"
#include "platform/http_server.h"

namespace {

constexpr char kUsage[] = "usage: quillon-devcloud [--port N]\n";

// The port of "--port N" or "--port=N"; -1 for anything else.
int parsePort(int argc, char** argv) {
  int port = quillon::devcloud::kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("--port=", 0) == 0) {
      value = arg.substr(7);
    } else {
      return -1;
    }
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || parsed < 0 || parsed > 65535) return -1;
    port = static_cast<int>(parsed);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = parsePort(argc, argv);
  if (port < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  quillon::Result<quillon::Listener> listener = quillon::Listener::bind("127.0.0.1", port);
  if (!listener.ok()) {
    std::fprintf(stderr, "quillon-devcloud: %s\n", listener.message().c_str());
    return 1;
  }
  const int bound = listener->port();
  quillon::HttpServer server(std::move(*listener), quillon::devcloud::devCloudRouter());
  std::printf("quillon-devcloud listening on http://127.0.0.1:%d/\n", bound);
  std::fflush(stdout);
  quillon::Status served = server.serve();
  if (!served.ok()) {
    std::fprintf(stderr, "quillon-devcloud: %s\n", served.message().c_str());
    return 1;
  }
  return 0;
}
