/*
 * Runs the development cloud as a child process and talks to it over HTTP. start() sends the
 * child's output to a temporary file and polls that file for the listening line, from which it
 * takes the port. url() is built on that port and the requests on url(), so start() must have
 * succeeded before any of them. The process and the file last until the destructor.
 */
#include "devcloud_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "harness.h"
#include "support/files.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

constexpr std::chrono::seconds kStartTimeout{10};
constexpr char kListening[] = "listening on http://127.0.0.1:";

}  // namespace

DevCloudProcess::~DevCloudProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // A signal can interrupt waitpid before the child is reaped; without the retry a zombie could
    // remain.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!outputPath_.empty()) ::unlink(outputPath_.c_str());
}

Status DevCloudProcess::start() {
  if (pid_ > 0) return Status::error("devcloud already started");
  char pattern[] = "/tmp/quillon-devcloud-XXXXXX";
  const int out = ::mkostemp(pattern, O_CLOEXEC);
  if (out < 0) return Status::error(std::string("mkostemp: ") + std::strerror(errno));
  // Kept before the spawn, so the destructor removes the file even when a later step fails.
  outputPath_ = pattern;

  const std::string program = std::string(QUILLON_BINARY_DIR) + "/quillon-devcloud";
  const Result<pid_t> pid = spawnChild({program, "--port", "0"}, out);
  ::close(out);
  if (!pid.ok()) return pid.status();
  // Set before the wait, so the destructor also kills a child that never printed its address.
  pid_ = *pid;
  const bool listening = waitFor(
      [this] {
        const std::string output = readFile(outputPath_);
        const size_t at = output.find(kListening);
        // The file can be read while the line is still being written. Without waiting for the
        // slash and newline after the port, 43127 could be read as 431. With them there, atoi
        // stops at the slash.
        if (at == std::string::npos || output.find("/\n", at) == std::string::npos) return false;
        port_ = std::atoi(output.c_str() + at + std::strlen(kListening));
        return true;
      },
      kStartTimeout);
  if (!listening) return Status::error("devcloud did not start: " + readFile(outputPath_));
  return {};
}

std::string DevCloudProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DevCloudProcess::cloudURL() const { return url() + "/quillon/api"; }

// The one name serves as installation id, device name and hostname, so different names give the
// cloud different installation ids.
Result<std::string> DevCloudProcess::pair(const std::string& deviceName) {
  const Json body = {{"email", "it@example.com"},     {"password", "secret"},
                     {"installation_id", deviceName}, {"device_name", deviceName},
                     {"platform", "linux"},           {"hostname", deviceName},
                     {"agent_version", "30.0.0"}};
  Result<HttpReply> reply = httpPost(cloudURL() + "/agent/pair", encodeJSON(body),
                                     {{"Content-Type", "application/json"}});
  if (!reply.ok()) return reply.status();
  if (reply->status != 200) return Status::error("pair: " + reply->body);
  Result<Json> parsed = parseJSON(reply->body);
  if (!parsed.ok()) return parsed.status();
  std::string token;
  Status s = readField(*parsed, "device_token", token);
  if (!s.ok()) return s;
  return token;
}

Result<Json> DevCloudProcess::device(const std::string& token) {
  Result<HttpReply> reply = httpGet(url() + "/devcloud/device?token=" + token);
  if (!reply.ok()) return reply.status();
  if (reply->status != 200) return Status::error("device: " + reply->body);
  return parseJSON(reply->body);
}

Status DevCloudProcess::control(const std::string& path, const Json& body) {
  Result<HttpReply> reply =
      httpPost(url() + path, encodeJSON(body), {{"Content-Type", "application/json"}});
  if (!reply.ok()) return reply.status();
  if (reply->status != 200) return Status::error(path + ": " + reply->body);
  return {};
}

}  // namespace quillon::testing
