// The Control Center with the speed-test service replaced by the paced HTTPS stand-in
// (tools/speedstand, under a throw-away authority only this process trusts), for the browser test
// of the speed test button: the real agent's service is out of reach inside the test network. The
// stand-in runs at 50 Mbit/s with a queue of 100 ms, so a test lasts some seconds and grades "C".
// Serves on 127.0.0.1:8766 with the data directory of QUILLON_APP_DATA until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui_other/control_server.h"
#include "platform/http_client.h"
#include "process/paths.h"
#include "process/server_options.h"
#include "process/settings.h"
#include "speedstand/speedstand.h"

int main() {
  namespace ss = quillon::speedstand;
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Blocked before any thread starts, so every thread leaves them to the sigwait below.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  if (!quillon::initPaths().ok()) {
    std::fprintf(stderr, "data directory: QUILLON_APP_DATA\n");
    return 1;
  }
  const quillon::Result<ss::TestCA> ca = ss::makeTestCA();
  if (!ca.ok()) {
    std::fprintf(stderr, "%s\n", ca.message().c_str());
    return 1;
  }
  std::error_code made;
  std::filesystem::create_directories(quillon::dataDir(), made);
  const std::string trust = quillon::dataDir() + "/speed-test-ca.pem";
  std::ofstream(trust) << ca->caCert;
  quillon::setHttpTrustFile(trust);

  ss::Behaviour behaviour;
  behaviour.mbps = 50;
  behaviour.queueDelay = std::chrono::milliseconds(100);
  auto standIn = ss::StandIn::start(*ca, behaviour);
  if (!standIn.ok()) {
    std::fprintf(stderr, "%s\n", standIn.message().c_str());
    return 1;
  }
  quillon::settings().speedTestBase = (*standIn)->baseURL();

  auto listener = quillon::Listener::bind(quillon::kLoopbackHost, quillon::kControlPort);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.message().c_str());
    return 1;
  }
  const auto control = quillon::startControlServer(std::move(*listener));
  int signal = 0;
  sigwait(&ending, &signal);
  // A test still running may outlive the stand-in by a moment: its transfers then fail, which is
  // all that is left to happen before the exit.
  std::_Exit(0);
}
