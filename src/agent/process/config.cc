#include "process/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "platform/json.h"
#include "platform/no_destructor.h"
#include "platform/posix.h"
#include "platform/random.h"
#include "process/paths.h"
#include "process/settings.h"

namespace quillon {
namespace {

constexpr int64_t kMinTelemetryIntervalSeconds = 5;
constexpr int64_t kDefaultTelemetryIntervalSeconds = 10;
constexpr int64_t kMinJobPollSeconds = 1;
constexpr int64_t kDefaultJobPollSeconds = 2;
constexpr size_t kMinInstallationIDLength = 32;
constexpr size_t kInstallationIDBytes = 24;
constexpr mode_t kConfigFileMode = 0600;

// Guards the fields that change while the agent runs. Taken only briefly, and inside the
// config-file lock when a save takes its snapshot, never the other way round.
// Never destroyed, as the record they guard.
std::shared_mutex& configLock() {
  static NoDestructor<std::shared_mutex> lock;
  return *lock;
}

std::mutex& configFileLock() {
  static NoDestructor<std::mutex> lock;
  return *lock;
}

Config defaults() {
  Config c;
  c.CloudURL = settings().defaultCloudURL;
  c.HTTPTestURL = settings().defaultHTTPTestURL;
  c.DNSTestHost = settings().defaultDNSTestHost;
  return c;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads every field the file supplies; a field of the wrong type is skipped, the others are read.
void decodeInto(const Json& file, Config& c) {
  // Each failure leaves its field at the default, which is all that can be done with it.
  (void)readField(file, "cloud_url", c.CloudURL);
  (void)readField(file, "device_token", c.DeviceToken);
  (void)readField(file, "installation_id", c.InstallationID);
  (void)readField(file, "account_email", c.AccountEmail);
  (void)readField(file, "device_name", c.DeviceName);
  (void)readField(file, "telemetry_interval_seconds", c.TelemetryIntervalSeconds);
  (void)readField(file, "job_poll_seconds", c.JobPollSeconds);
  (void)readField(file, "http_test_url", c.HTTPTestURL);
  (void)readField(file, "dns_test_host", c.DNSTestHost);
  (void)readField(file, "auto_worldmap_minutes", c.AutoWorldmapMinutes);
  (void)readField(file, "check_updates", c.CheckUpdates);
}

void correct(Config& c) {
  if (c.InstallationID.size() < kMinInstallationIDLength) {
    c.InstallationID = randomToken(kInstallationIDBytes);
  }
  while (!c.CloudURL.empty() && c.CloudURL.back() == '/') c.CloudURL.pop_back();
  // After the slashes are gone: a URL of slashes alone would leave no cloud address.
  if (c.CloudURL.empty()) c.CloudURL = settings().defaultCloudURL;
  if (c.TelemetryIntervalSeconds < kMinTelemetryIntervalSeconds) {
    c.TelemetryIntervalSeconds = kDefaultTelemetryIntervalSeconds;
  }
  if (c.JobPollSeconds < kMinJobPollSeconds) c.JobPollSeconds = kDefaultJobPollSeconds;
  if (c.HTTPTestURL.empty()) c.HTTPTestURL = settings().defaultHTTPTestURL;
  if (c.DNSTestHost.empty()) c.DNSTestHost = settings().defaultDNSTestHost;
}

}  // namespace

std::string configText(const Config& c) {
  OrderedJson file = OrderedJson::object();
  file["cloud_url"] = c.CloudURL;
  file["device_token"] = c.DeviceToken;
  file["installation_id"] = c.InstallationID;
  if (!c.AccountEmail.empty()) file["account_email"] = c.AccountEmail;
  if (!c.DeviceName.empty()) file["device_name"] = c.DeviceName;
  file["telemetry_interval_seconds"] = c.TelemetryIntervalSeconds;
  file["job_poll_seconds"] = c.JobPollSeconds;
  file["http_test_url"] = c.HTTPTestURL;
  file["dns_test_host"] = c.DNSTestHost;
  file["auto_worldmap_minutes"] = c.AutoWorldmapMinutes;
  file["check_updates"] = c.CheckUpdates;
  return encodeIndentedJSON(file);
}

Config configFromText(std::string_view text) {
  Config c = defaults();
  const auto file = parseJSON(text);
  if (file.ok() && file->is_object()) decodeInto(*file, c);
  correct(c);
  return c;
}

namespace {

Status errnoStatus(const std::string& context) { return systemError(context, errno); }

// Writes `text` to `path` (created 0600 or truncated) and flushes it to disk.
Status writeFlushed(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kConfigFileMode);
  if (fd < 0) return errnoStatus("open " + path);
  // A leftover temporary file may carry other bits; the token must stay private.
  if (::fchmod(fd, kConfigFileMode) != 0) {
    Status s = errnoStatus("chmod " + path);
    ::close(fd);
    return s;
  }
  if (!writeAll(fd, text)) {
    Status s = errnoStatus("write " + path);
    ::close(fd);
    return s;
  }
  if (::fsync(fd) != 0) {
    Status s = errnoStatus("sync " + path);
    ::close(fd);
    return s;
  }
  if (::close(fd) != 0) return errnoStatus("close " + path);
  return Status();
}

// Makes a finished rename survive a power loss; a failure here leaves the new file in place, so
// it is not reported.
void syncDirectory(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool privateFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 07777) == kConfigFileMode;
}

}  // namespace

Config& config() {
  // Never destroyed: workers may still read it while the process exits.
  static NoDestructor<Config> instance;
  return *instance;
}

Config readConfig() {
  std::shared_lock lock(configLock());
  return config();
}

void updateConfig(const std::function<void(Config&)>& change) {
  std::unique_lock lock(configLock());
  change(config());
}

void loadConfig() {
  const std::string text = readWholeFile(configPath());
  Config c = configFromText(text);
  updateConfig([&](Config& current) { current = std::move(c); });
  // A file that already holds exactly this record is left alone: rewriting it would change
  // nothing but would wait for the disk on every start.
  if (text == configText(readConfig()) && privateFile(configPath())) return;
  // A configuration that cannot be written back still runs this process.
  (void)saveConfig();
}

Status saveConfig() {
  std::lock_guard guard(configFileLock());
  const Config snapshot = readConfig();
  const std::string path = configPath();
  const std::string tmp = path + ".tmp";
  if (Status s = writeFlushed(tmp, configText(snapshot)); !s.ok()) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return errnoStatus("rename " + tmp + " " + path);
  }
  syncDirectory(path);
  return Status();
}

}  // namespace quillon
