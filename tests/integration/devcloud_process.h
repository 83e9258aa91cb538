// The built quillon-devcloud as a child process on a free loopback port, as the agent's cloud.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace quillon::testing {

class DevCloudProcess {
 public:
  DevCloudProcess() = default;
  DevCloudProcess(const DevCloudProcess&) = delete;
  DevCloudProcess& operator=(const DevCloudProcess&) = delete;
  ~DevCloudProcess();  // kills and reaps the process, removes its output file

  // Starts it with "--port 0" and waits until it has printed its address. Error: the spawn
  // failure, or no address within 10 seconds (with what it printed).
  Status start();

  std::string url() const;       // http://127.0.0.1:<port>
  std::string cloudURL() const;  // url() + "/quillon/api": the agent's cloud_url

  // Pairs a device the way the agent does and yields its device token. Error: the reply.
  Result<std::string> pair(const std::string& deviceName = "Integration");
  // The device state from /devcloud/device (telemetry, queued, sent and answered jobs, calls).
  Result<Json> device(const std::string& token);
  // POSTs `body` to a /devcloud/ path ("/devcloud/jobs"). Error: transport or a non-200 reply.
  Status control(const std::string& path, const Json& body);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string outputPath_;
};

}  // namespace quillon::testing
