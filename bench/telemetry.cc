// CPU time and allocations to build and encode one telemetry record, with probes that answer at
// once: fake `ping` and `nmcli` first on PATH, the DNS check on localhost, the HTTP check against a
// loopback server. The child processes' own CPU time is not counted (it is not this process's).
//
//   bench_telemetry [RUNS]   builds and encodes RUNS records (default 1000), prints the medians
//
// Run it inside tests/sandbox, so that nothing leaves the machine.
#include "measure/telemetry.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.h"
#include "platform/json.h"
#include "process/config.h"
#include "stats.h"

namespace {

constexpr double kTargetCpuMs = 2.0;

// Allocations made by the measuring thread only; the loopback server's threads do their own.
thread_local uint64_t allocations = 0;
thread_local uint64_t allocatedBytes = 0;

double cpuMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void writeTool(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

using quillon::bench::median;
using quillon::bench::percentile90;

}  // namespace

// Counting replacements of the global allocation functions; the standard forms that are not
// replaced here end in these. GCC cannot tell that free() gets malloc()'s memory back here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  ++allocations;
  allocatedBytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_telemetry [RUNS]\n");
    return 2;
  }

  char pattern[] = "/tmp/quillon-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tools = pattern;
  writeTool(tools + "/ping", "echo '64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=10.5 ms'\n");
  writeTool(tools + "/nmcli", "echo 'yes:Home:70:270 Mbit/s:36:wlp2s0'\n");
  setenv("PATH", tools.c_str(), 1);

  auto listener = quillon::Listener::bind("127.0.0.1", 0);
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.message().c_str());
    return 1;
  }
  const int port = listener->port();
  quillon::Router router;
  router.handle("/generate_204", [](quillon::HttpRequest&, quillon::HttpResponse& response) {
    response.send(204, "");
  });
  quillon::HttpServer server(std::move(*listener), std::move(router));
  std::thread serving([&server] { static_cast<void>(server.serve()); });

  quillon::config().DNSTestHost = "localhost";
  quillon::config().HTTPTestURL = "http://127.0.0.1:" + std::to_string(port) + "/generate_204";
  // A world map scan runs once in ten minutes; the record built every tick is what is measured.
  quillon::config().AutoWorldmapMinutes = 0;

  std::vector<double> threadCpu, processCpu, wall;
  std::vector<uint64_t> counts, bytes;
  size_t encodedSize = 0;
  for (int i = 0; i < runs; ++i) {
    const double thread0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = cpuMs(CLOCK_MONOTONIC);
    const uint64_t count0 = allocations, bytes0 = allocatedBytes;

    const std::string encoded = quillon::encodeJSON(quillon::buildTelemetry());

    threadCpu.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - thread0);
    processCpu.push_back(cpuMs(CLOCK_PROCESS_CPUTIME_ID) - process0);
    wall.push_back(cpuMs(CLOCK_MONOTONIC) - wall0);
    counts.push_back(allocations - count0);
    bytes.push_back(allocatedBytes - bytes0);
    encodedSize = encoded.size();
  }
  server.closeNow();
  serving.join();
  std::filesystem::remove_all(tools);

  std::printf("records                      %d (%zu bytes each, encoded)\n", runs, encodedSize);
  std::printf("cpu ms, building thread      median %.3f  p90 %.3f\n", median(threadCpu),
              percentile90(threadCpu));
  std::printf("cpu ms, whole process        median %.3f  p90 %.3f\n", median(processCpu),
              percentile90(processCpu));
  std::printf("wall ms (children included)  median %.3f  p90 %.3f\n", median(wall),
              percentile90(wall));
  std::printf("allocations per record       median %llu (%llu bytes)\n",
              static_cast<unsigned long long>(median(counts)),
              static_cast<unsigned long long>(median(bytes)));
  const bool met = median(processCpu) < kTargetCpuMs;
  std::printf("target: median cpu < %.1f ms per record: %s\n", kTargetCpuMs,
              met ? "met" : "NOT met");
  return met ? 0 : 1;
}
