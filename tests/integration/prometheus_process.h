// A real Prometheus server (Debian's prometheus) as a child process on a free loopback port, with
// its data in a temporary directory, and its query API.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/json.h"
#include "platform/result.h"
#include "support/files.h"

namespace quillon::testing {

class PrometheusProcess {
 public:
  PrometheusProcess() = default;
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;
  ~PrometheusProcess();  // kills and reaps the process; the directory goes with it

  // Whether the prometheus program is on PATH.
  static bool installed();

  // The packaged one-machine configuration (packaging/prometheus/prometheus.yml) with the rules
  // of this tree, scraping and evaluating every `interval` ("1s").
  static std::string packagedConfig(const std::string& interval);

  // Writes `config` and starts the server on it; waits until it is ready. Error: the spawn
  // failure, or not ready within 20 seconds (with what it printed).
  Status start(const std::string& config);

  // The result array of an instant query (each element: metric and value). Error: transport, a
  // non-200 reply or a reply that is not a successful vector.
  Result<Json> query(const std::string& promql) const;

  // What the server printed so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace quillon::testing
