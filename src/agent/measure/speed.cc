#include "measure/speed.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "cloud/cloud.h"
#include "measure/decimal.h"
#include "measure/probes.h"
#include "platform/http_client.h"
#include "platform/random.h"
#include "process/settings.h"

namespace quillon {
namespace {

using std::chrono::steady_clock;

constexpr char kSpeedPingHost[] = "1.1.1.1";
// One deadline for download and upload together; the ping before them is not under it.
constexpr std::chrono::seconds kTransferBudget(25);
constexpr uint64_t kDownloadBytes = 5'000'000;
constexpr size_t kUploadBytes = 2'000'000;
constexpr size_t kUploadReplyLimit = 64;
constexpr char kDeadlinePassed[] = "speed test deadline passed before the upload";

constexpr std::chrono::seconds kSettingsRefresh(60);
constexpr std::chrono::minutes kLiveInterval(5);
constexpr std::chrono::minutes kDefaultInterval(30);

struct SpeedState {
  std::shared_mutex lock;            // the speed lock
  std::shared_ptr<const Json> last;  // guarded by lock; a published record never changes
  SpeedSchedule schedule;            // only the automatic speed test worker touches it
};

SpeedState& speedState() {
  // Never destroyed: workers may still finish a test while the process exits.
  static SpeedState* const state = new SpeedState;
  return *state;
}

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

Json figure(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

bool isTrue(const Json& settings, const char* key) {
  if (!settings.is_object()) return false;
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The interval between automatic tests; nullopt when they are off.
std::optional<std::chrono::minutes> scheduleInterval(const Json& settings) {
  if (isTrue(settings, "speed_live")) return kLiveInterval;
  if (!isTrue(settings, "speed_auto")) return std::nullopt;
  const auto it = settings.find("speed_interval");
  if (it == settings.end() || !it->is_string()) return kDefaultInterval;
  return parseInterval(it->get<std::string>());
}

}  // namespace

Json speedTest(const std::string& mode) {
  const double ping = pingOnce(kSpeedPingHost);
  const steady_clock::time_point deadline = steady_clock::now() + kTransferBudget;
  std::optional<double> down;
  std::optional<double> up;
  std::string error;

  const int64_t cachebust = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  HttpCall download;
  download.url = settings().speedTestBase +
                 fmt::format("/__down?bytes={}&cachebust={}", kDownloadBytes, cachebust);
  download.timeout = kTransferBudget;
  // Counted and dropped: the test never holds the downloaded bytes.
  download.keepBody = false;
  download.maxBody = kDownloadBytes + 1;
  steady_clock::time_point start = steady_clock::now();
  const Result<HttpReply> got = httpCall(download);
  if (!got.ok()) {
    error = got.message();
  } else {
    down = static_cast<double>(got->bodyBytes) * 8 / secondsSince(start) / 1e6;

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      error = kDeadlinePassed;
    } else {
      HttpCall upload;
      upload.method = "POST";
      upload.url = settings().speedTestBase + "/__up";
      upload.headers = {{"Content-Type", "application/octet-stream"}};
      upload.body = std::string(kUploadBytes, '\0');
      randomBytes(upload.body->data(), kUploadBytes);
      upload.timeout = left;
      upload.maxBody = kUploadReplyLimit;
      upload.keepBody = false;
      start = steady_clock::now();
      const Result<HttpReply> sent = httpCall(upload);
      if (!sent.ok()) {
        error = sent.message();
      } else {
        up = static_cast<double>(kUploadBytes) * 8 / secondsSince(start) / 1e6;
      }
    }
  }

  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto result =
      std::make_shared<const Json>(Json{{"ts", ts},
                                        {"down_mbps", figure(down)},
                                        {"up_mbps", figure(up)},
                                        {"ping_ms", ping >= 0 ? Json(ping) : Json(nullptr)},
                                        {"mode", mode},
                                        {"error", error}});
  {
    SpeedState& state = speedState();
    std::unique_lock lock(state.lock);
    state.last = result;
  }
  return *result;
}

std::shared_ptr<const Json> lastSpeedResult() {
  SpeedState& state = speedState();
  std::shared_lock lock(state.lock);
  return state.last;
}

void autoSpeedIfDue() { autoSpeedIfDue(speedState().schedule, steady_clock::now()); }

void autoSpeedIfDue(SpeedSchedule& schedule, steady_clock::time_point now) {
  if (!schedule.lastFetch || now - *schedule.lastFetch > kSettingsRefresh) {
    // An empty or null reply leaves this empty: automatic tests stop until a later fetch.
    Json reply = Json::object();
    if (callEndpoint(kSpeedConfigEndpoint, std::nullopt, &reply).ok()) {
      schedule.settings = std::move(reply);
      schedule.lastFetch = now;
    }
  }

  const std::optional<std::chrono::minutes> interval = scheduleInterval(schedule.settings);
  if (!interval) return;
  // Whole minutes elapsed compare against a whole-minute interval exactly, and cannot overflow
  // however long the interval.
  if (schedule.lastAutoTest &&
      std::chrono::duration_cast<std::chrono::minutes>(now - *schedule.lastAutoTest) < *interval) {
    return;
  }
  // Counted from the start, so a failed test also waits a whole interval before the next.
  schedule.lastAutoTest = now;
  const Json result = speedTest("auto");
  // A lost post is not retried: the result stays the last speed result and reaches the cloud
  // with the next telemetry record.
  static_cast<void>(callEndpoint(kSpeedResultEndpoint, encodeJSON(result), nullptr));
}

std::chrono::minutes parseInterval(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.size() < 2) return kDefaultInterval;

  int64_t n = parseDecimalInt(text.substr(0, text.size() - 1)).value_or(0);
  if (n < 1) n = kDefaultInterval.count();
  if (text.back() != 'h') return std::chrono::minutes(n);
  constexpr int64_t kMaxHours = std::numeric_limits<std::chrono::minutes::rep>::max() / 60;
  if (n > kMaxHours) return std::chrono::minutes::max();
  return std::chrono::hours(n);
}

}  // namespace quillon
