// CPU time of one telemetry upload (POST ingest, as the agent sends it every 10 seconds) to a
// cloud behind HTTPS: the paced stand-in from tools/speedstand, unpaced, under a throw-away
// authority appended to the system's CA bundle, so that loading the trust store costs what the
// system's roots cost. Measured two ways: every upload on a new TLS connection (the cloud closes
// each one, as a server does with a connection idle for 10 seconds), and on a kept connection.
// Then the same for one radio stream opened and read to its end (a station behind HTTPS), since
// every stream opens a new connection.
//
//   bench_cloud_tls [RUNS]   RUNS uploads per way (default 200); prints medians
//
// Run it inside tests/sandbox, so that nothing leaves the machine.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/token.h"
#include "platform/http_client.h"
#include "process/config.h"
#include "speedstand/speedstand.h"
#include "stats.h"
#include "support/http_stream.h"

namespace {

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
// The size of a typical telemetry record, in the shape of one.
constexpr size_t kRecordBytes = 1500;

double cpuMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Opens a stream, reads it to its end and closes it.
quillon::Status readStream(const std::string& url) {
  quillon::HttpStreamOptions options;
  options.url = url;
  auto stream = quillon::HttpStream::open(options);
  if (!stream.ok()) return stream.status();
  return quillon::testing::readToEnd(**stream, 16384).status();
}

using quillon::bench::median;
using quillon::bench::percentile90;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_cloud_tls [RUNS]\n");
    return 2;
  }
  namespace ss = quillon::speedstand;
  const quillon::Result<ss::TestCA> ca = ss::makeTestCA();
  if (!ca.ok()) {
    std::fprintf(stderr, "%s\n", ca.message().c_str());
    return 1;
  }
  std::ostringstream system;
  system << std::ifstream(kSystemBundle).rdbuf();
  char bundle[] = "/tmp/quillon-bench-ca-XXXXXX";
  const int fd = mkstemp(bundle);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  std::ofstream(bundle) << system.str() << ca->caCert;
  quillon::setHttpTrustFile(bundle);

  ss::Behaviour closing;
  closing.closeAfterReply = true;
  auto standIn = ss::StandIn::start(*ca, closing);
  if (!standIn.ok()) {
    std::fprintf(stderr, "%s\n", standIn.message().c_str());
    return 1;
  }
  quillon::config().CloudURL = (*standIn)->baseURL() + "/quillon/api";
  quillon::storeToken(std::string(48, 'a'));
  std::string record = R"({"agent_version":"30.0.0","pad":")";
  record += std::string(kRecordBytes - record.size() - 2, 'x') + "\"}";

  std::printf("one telemetry upload (%zu-byte record) over HTTPS, trust store of %zu bytes\n",
              record.size(), system.str().size() + ca->caCert.size());
  int status = 0;
  for (const bool keep : {false, true}) {
    (*standIn)->setBehaviour(keep ? ss::Behaviour() : closing);
    std::vector<double> cpu, wall;
    const int connections0 = (*standIn)->connections();
    for (int i = 0; i < runs; ++i) {
      const double thread0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
      const double wall0 = cpuMs(CLOCK_MONOTONIC);
      const quillon::Status sent = quillon::callEndpoint(quillon::kIngestEndpoint, record, nullptr);
      cpu.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - thread0);
      wall.push_back(cpuMs(CLOCK_MONOTONIC) - wall0);
      if (!sent.ok()) {
        std::fprintf(stderr, "upload failed: %s\n", sent.message().c_str());
        status = 1;
        break;
      }
    }
    std::printf("%-28s cpu ms median %.3f  p90 %.3f   wall ms median %.3f   connections %d\n",
                keep ? "kept connection" : "new connection each upload", median(cpu),
                percentile90(cpu), median(wall), (*standIn)->connections() - connections0);
  }
  std::vector<double> cpu;
  for (int i = 0; i < runs && status == 0; ++i) {
    const double thread0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    const quillon::Status read = readStream((*standIn)->baseURL() + "/__down?bytes=4096");
    cpu.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - thread0);
    if (!read.ok()) {
      std::fprintf(stderr, "stream failed: %s\n", read.message().c_str());
      status = 1;
    }
  }
  std::printf("%-28s cpu ms median %.3f  p90 %.3f\n", "stream opened and read", median(cpu),
              percentile90(cpu));
  unlink(bundle);
  return status;
}
