#include "prometheus_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "child_process.h"
#include "harness.h"
#include "platform/process.h"
#include "platform/url.h"
#include "support/local_server.h"
#include "support/wait.h"

namespace quillon::testing {
namespace {

constexpr std::chrono::seconds kStartTimeout{20};
constexpr char kInstalledRules[] = "/usr/share/quillon-agent/prometheus/quillon-alerts.yml";

// `text` with every `from` replaced by `to`; `from` must occur.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  while (at != std::string::npos) {
    text.replace(at, from.size(), to);
    at = text.find(from, at + to.size());
  }
  return text;
}

}  // namespace

PrometheusProcess::~PrometheusProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool PrometheusProcess::installed() { return lookPath("prometheus").has_value(); }

std::string PrometheusProcess::packagedConfig(const std::string& interval) {
  const std::string dir = std::string(QUILLON_SOURCE_DIR) + "/packaging/prometheus";
  std::string config = readFile(dir + "/prometheus.yml");
  config = replaced(config, "scrape_interval: 15s", "scrape_interval: " + interval);
  config = replaced(config, "evaluation_interval: 15s", "evaluation_interval: " + interval);
  return replaced(config, kInstalledRules, dir + "/quillon-alerts.yml");
}

Status PrometheusProcess::start(const std::string& config) {
  if (pid_ > 0) return Status::error("prometheus already started");
  const std::optional<std::string> program = lookPath("prometheus");
  if (!program) return Status::error("prometheus not found");
  dir_ = std::make_unique<TempDir>();
  writeFile(dir_->path + "/prometheus.yml", config);
  port_ = freePort();
  const int out =
      ::open((dir_->path + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Status::error(std::string("open output: ") + std::strerror(errno));

  std::vector<std::string> args = {*program, "--config.file=" + dir_->path + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir_->path + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                   "--log.level=warn"};
  const Result<pid_t> pid = spawnChild(std::move(args), out, dir_->path);
  ::close(out);
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  const std::string ready = "http://127.0.0.1:" + std::to_string(port_) + "/-/ready";
  const bool up = waitFor(
      [&] {
        const Result<HttpReply> reply = httpGet(ready);
        return reply.ok() && reply->status == 200;
      },
      kStartTimeout);
  if (!up) return Status::error("prometheus did not start: " + output());
  return {};
}

Result<Json> PrometheusProcess::query(const std::string& promql) const {
  const Result<HttpReply> reply = httpGet("http://127.0.0.1:" + std::to_string(port_) +
                                          "/api/v1/query?query=" + queryEscape(promql));
  if (!reply.ok()) return reply.status();
  if (reply->status != 200) {
    return Status::error(fmt::format("query: status {}: {}", reply->status, reply->body));
  }
  Result<Json> parsed = parseJSON(reply->body);
  if (!parsed.ok()) return parsed.status();
  const Json& data = (*parsed)["data"];
  if ((*parsed)["status"] != "success" || !data.is_object() || data["resultType"] != "vector") {
    return Status::error("query: " + reply->body);
  }
  return data["result"];
}

std::string PrometheusProcess::output() const {
  return dir_ ? readFile(dir_->path + "/output") : std::string();
}

}  // namespace quillon::testing
