// The program behind bench/bridge.sh: the local bridge's route table, as the agent core serves it,
// on a free loopback port.
//
//   bench_bridge serve DATADIR   uses DATADIR as data and home directory, prints the port on the
//                                first line of output, then serves until killed
#include <cstdlib>
#include <iostream>
#include <string>

#include "bridge/origin.h"
#include "core/local_handlers.h"
#include "platform/http_server.h"
#include "platform/random.h"
#include "process/config.h"
#include "process/paths.h"
#include "process/server_options.h"

namespace {

constexpr const char* kHost = "127.0.0.1";

int serve(const char* dataDir) {
  setenv("QUILLON_APP_DATA", dataDir, 1);
  setenv("HOME", dataDir, 1);
  if (quillon::Status paths = quillon::initPaths(); !paths.ok()) {
    std::cerr << paths.message() << "\n";
    return 1;
  }
  quillon::loadConfig();
  quillon::setCsrfToken(quillon::randomToken(24));

  auto listener = quillon::Listener::bind(kHost, 0);
  if (!listener.ok()) {
    std::cerr << listener.message() << "\n";
    return 1;
  }
  std::cout << listener->port() << std::endl;
  quillon::Router router;
  quillon::registerLocalHandlers(router);
  quillon::HttpServer server(std::move(*listener), std::move(router),
                            quillon::bridgeServerOptions());
  if (quillon::Status served = server.serve(); !served.ok()) {
    std::cerr << served.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  std::cerr << "usage: bench_bridge serve DATADIR\n";
  return 2;
}
