#include "process/config.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/no_destructor.h"
#include "platform/random.h"
#include "process/paths.h"
#include "process/settings.h"

namespace quillon {
namespace {

constexpr int64_t kMinTelemetryIntervalSeconds = 5;
constexpr int64_t kDefaultTelemetryIntervalSeconds = 10;
constexpr int64_t kMinJobPollSeconds = 1;
constexpr int64_t kDefaultJobPollSeconds = 2;
// Faster echoes would load the line they measure; slower ones would miss short outages.
constexpr int64_t kMinEchoIntervalMs = 200;
constexpr int64_t kMaxEchoIntervalMs = 10000;
constexpr int64_t kDefaultEchoIntervalMs = 1000;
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
  (void)readField(file, "echo_interval_ms", c.EchoIntervalMs);
  (void)readField(file, "check_updates", c.CheckUpdates);
  (void)readField(file, "keep_history_unpaired", c.KeepHistoryUnpaired);
  (void)readField(file, "notify_outages", c.NotifyOutages);
  (void)readField(file, "notify_degraded", c.NotifyDegraded);
  (void)readField(file, "contracted_down_mbps", c.ContractedDownMbps);
  (void)readField(file, "contracted_up_mbps", c.ContractedUpMbps);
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
  if (c.EchoIntervalMs < kMinEchoIntervalMs || c.EchoIntervalMs > kMaxEchoIntervalMs) {
    c.EchoIntervalMs = kDefaultEchoIntervalMs;
  }
  // A rate the Control Center would refuse is taken as not set.
  for (double* mbps : {&c.ContractedDownMbps, &c.ContractedUpMbps}) {
    if (!validContractedMbps(*mbps)) *mbps = 0;
  }
  if (c.HTTPTestURL.empty()) c.HTTPTestURL = settings().defaultHTTPTestURL;
  if (c.DNSTestHost.empty()) c.DNSTestHost = settings().defaultDNSTestHost;
}

}  // namespace

bool validContractedMbps(double mbps) {
  return std::isfinite(mbps) && mbps >= 0 && mbps <= kMaxContractedMbps;
}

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
  file["echo_interval_ms"] = c.EchoIntervalMs;
  file["check_updates"] = c.CheckUpdates;
  file["keep_history_unpaired"] = c.KeepHistoryUnpaired;
  file["notify_outages"] = c.NotifyOutages;
  file["notify_degraded"] = c.NotifyDegraded;
  if (c.ContractedDownMbps > 0) file["contracted_down_mbps"] = c.ContractedDownMbps;
  if (c.ContractedUpMbps > 0) file["contracted_up_mbps"] = c.ContractedUpMbps;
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
  // A missing or unreadable file reads as empty: every field takes its default.
  const Result<std::string> read = readFile(configPath());
  const std::string text = read.ok() ? *read : std::string();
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
  return replaceFile(configPath(), configText(snapshot), kConfigFileMode, Durability::kFlushed);
}

}  // namespace quillon
