#include "measure/speed.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud.h"
#include "history/speed_results.h"
#include "history/store.h"
#include "measure/probes.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "platform/http_client.h"
#include "platform/http_connection.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/random.h"
#include "process/log.h"
#include "process/settings.h"

namespace quillon {
namespace {

using std::chrono::steady_clock;

constexpr char kSpeedPingHost[] = "1.1.1.1";
// Transfer sizes, smallest first; the largest repeats until the direction has enough.
constexpr uint64_t kLadder[] = {100'000, 1'000'000, 10'000'000, 25'000'000};
// Random bytes repeated to make every upload body: random so that nothing on the way can
// compress it and flatter the figure.
constexpr size_t kUploadBlock = 2'000'000;
constexpr size_t kUploadReplyLimit = 64;
// A transfer this long counts toward the figure: timer and scheduling noise stay within a few
// per cent of it.
constexpr double kCountedSeconds = 0.05;
// A direction has enough once the transfers that count have lasted this long in all: on a warm
// connection that rides out slow start.
constexpr double kEnoughSeconds = 2.0;
constexpr double kPercentile = 0.9;
// The download starts no transfer after this share of the budget; the upload has the rest.
constexpr double kDownloadShare = 0.5;
// A transfer is started only when, at the best rate seen so far, it would end in its phase's
// time even if it took this many times as long.
constexpr double kTimeMargin = 1.5;
// Empty uploads that measure what an upload's time holds besides its bytes; the shortest counts.
constexpr int kRoundTripProbes = 2;
// A bound on a direction's transfers, whatever the service sends back.
constexpr int kMaxTransfers = 16;
constexpr char kDeadlinePassed[] = "speed test deadline passed before the upload";

// A latency sample that takes longer is dropped: the line is then not usable for talk anyway.
constexpr std::chrono::milliseconds kSampleTimeout(2000);

constexpr std::chrono::seconds kSettingsRefresh(60);
constexpr std::chrono::minutes kLiveInterval(5);
constexpr std::chrono::minutes kDefaultInterval(30);

struct SpeedState {
  SharedMutex lock;  // the speed lock
  // A published record never changes.
  std::shared_ptr<const Json> last QUILLON_GUARDED_BY(lock);
  SpeedSchedule schedule;  // only the automatic speed test worker touches it

  // Single flight of the tests, whoever starts them. Never held with the speed lock.
  Mutex runLock;
  std::condition_variable_any runEnded;
  SpeedProgress progress QUILLON_GUARDED_BY(runLock);  // running: a turn is held
  std::shared_ptr<const Json> lastLocal QUILLON_GUARDED_BY(runLock);
};

SpeedState& speedState() {
  // Never destroyed: workers may still finish a test while the process exits.
  static NoDestructor<SpeedState> state;
  return *state;
}

void updateProgress(const std::function<void(SpeedProgress&)>& change) {
  SpeedState& state = speedState();
  MutexLock guard(state.runLock);
  change(state.progress);
}

double secondsBetween(steady_clock::time_point from, steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One transfer as the direction loop sees it.
struct TransferOutcome {
  std::optional<TransferSample> sample;  // none when it could not be timed
  double replyWait = 0;  // seconds from sending the request to the reply's first byte
  uint64_t moved = 0;    // body bytes moved
};

// Runs one transfer of `bytes` within `timeout`.
using Transfer =
    std::function<Result<TransferOutcome>(uint64_t bytes, std::chrono::milliseconds timeout)>;

// Transfers of growing size until the counted ones have lasted kEnoughSeconds, `budget` bytes
// are spent, or the next one would not end by `phaseEnd`. Each transfer may run until `deadline`.
Status runDirection(const Transfer& transfer, uint64_t budget, steady_clock::time_point phaseEnd,
                    steady_clock::time_point deadline, std::vector<TransferSample>& samples) {
  uint64_t asked = 0;
  double counted = 0;
  double bestRate = 0;  // bytes per second, of the transfers that counted
  for (int step = 0; step < kMaxTransfers && counted < kEnoughSeconds; ++step) {
    uint64_t bytes = kLadder[std::min<size_t>(step, std::size(kLadder) - 1)];
    const steady_clock::time_point now = steady_clock::now();
    if (bestRate > 0) {
      // No more than the time still wanted, nor than fits before the phase ends.
      const double wanted = std::max(kEnoughSeconds - counted, 2 * kCountedSeconds);
      const double fits = std::max(0.0, secondsBetween(now, phaseEnd) / kTimeMargin);
      bytes = std::min<uint64_t>(bytes, static_cast<uint64_t>(bestRate * std::min(wanted, fits)));
    }
    bytes = std::min(bytes, budget - asked);
    if (bytes < kLadder[0]) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) break;

    const Result<TransferOutcome> outcome = transfer(bytes, left);
    if (!outcome.ok()) return outcome.status();
    asked += bytes;
    if (const std::optional<TransferSample>& sample = outcome->sample) {
      samples.push_back(*sample);
      // Only a transfer that counts predicts the next: a short one's rate is mostly noise.
      if (sample->seconds >= kCountedSeconds) {
        counted += sample->seconds;
        bestRate = std::max(bestRate, static_cast<double>(sample->bytes) / sample->seconds);
      }
    }
  }
  return Status();
}

Status replyStatus(const char* direction, long status) {
  if (status >= 200 && status <= 299) return Status();
  return Status::error(fmt::format("speed test {}: HTTP {}", direction, status));
}

Result<TransferOutcome> downloadOnce(uint64_t bytes, std::chrono::milliseconds timeout) {
  const int64_t cachebust = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  HttpCall call;
  call.url =
      settings().speedTestBase + fmt::format("/__down?bytes={}&cachebust={}", bytes, cachebust);
  call.timeout = timeout;
  // Counted and dropped: the test never holds the downloaded bytes.
  call.keepBody = false;
  call.maxBody = bytes;
  const Result<HttpReply> got = httpCall(call);
  if (!got.ok()) return got.status();
  if (Status status = replyStatus("download", got->status); !status.ok()) return status;
  const HttpTiming& t = got->timing;
  TransferOutcome outcome;
  outcome.moved = got->bodyBytes;
  // From the first arrival to the last: the bytes of the first arrival came before the clock
  // started.
  const double seconds = secondsBetween(t.bodyStarted, t.bodyEnded);
  if (got->bodyBytes > t.firstBodyBytes && seconds > 0) {
    outcome.sample = TransferSample{got->bodyBytes - t.firstBodyBytes, seconds};
  }
  return outcome;
}

// An upload of `bytes`, timed net of `roundTrip` seconds.
Result<TransferOutcome> uploadOnce(const std::string& block, double roundTrip, uint64_t bytes,
                                   std::chrono::milliseconds timeout) {
  HttpCall call;
  call.method = "POST";
  call.url = settings().speedTestBase + "/__up";
  call.headers = {{"Content-Type", "application/octet-stream"}};
  call.repeatedBlock = &block;
  call.repeatedBodyBytes = bytes;
  call.timeout = timeout;
  call.maxBody = kUploadReplyLimit;
  call.keepBody = false;
  const Result<HttpReply> sent = httpCall(call);
  if (!sent.ok()) return sent.status();
  if (Status status = replyStatus("upload", sent->status); !status.ok()) return status;
  TransferOutcome outcome;
  outcome.moved = bytes;
  outcome.replyWait = secondsBetween(sent->timing.requestSent, sent->timing.replyStarted);
  const double seconds = outcome.replyWait - roundTrip;
  if (seconds > 0) outcome.sample = TransferSample{bytes, seconds};
  return outcome;
}

// What an upload's time holds besides sending its bytes: the shortest wait for the reply to an
// empty upload on the connection the uploads then use (the round trip and the service's own
// time), in seconds.
Result<double> uploadRoundTrip(const std::string& block, steady_clock::time_point deadline) {
  double shortest = -1;
  for (int i = 0; i < kRoundTripProbes; ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return Status::error(kDeadlinePassed);
    const Result<TransferOutcome> probe = uploadOnce(block, 0, 0, left);
    if (!probe.ok()) return probe.status();
    if (shortest < 0 || probe->replyWait < shortest) shortest = probe->replyWait;
  }
  return shortest;
}

// The direction's figure, or its failure.
Result<double> figureOf(const char* direction, const std::vector<TransferSample>& samples) {
  if (std::optional<double> mbps = directionMbps(samples)) return *mbps;
  return Status::error(fmt::format("speed test {}: no transfer could be timed", direction));
}

Json figure(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// The round trip of one small request on `connection`, in ms: a download of no bytes, from
// sending the request to the first byte of the reply. An HTTP round trip on a connection of its
// own to the speed service rather than an ICMP echo: its reply crosses the same bottleneck queue
// as the transfers' data, which is the delay a call or a game on this line feels. nullopt when it
// fails, or does not end within kSampleTimeout and before `deadline`.
std::optional<double> latencySample(HttpOwnConnection& connection,
                                    steady_clock::time_point deadline) {
  const steady_clock::duration left =
      std::min<steady_clock::duration>(kSampleTimeout, deadline - steady_clock::now());
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  if (timeout.count() <= 0) return std::nullopt;
  const int64_t cachebust = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  HttpCall call;
  call.url = settings().speedTestBase + fmt::format("/__down?bytes=0&cachebust={}", cachebust);
  call.timeout = timeout;
  call.keepBody = false;
  call.maxBody = kUploadReplyLimit;
  const Result<HttpReply> got = httpCallOn(connection, call);
  if (!got.ok() || got->status < 200 || got->status > 299) return std::nullopt;
  return std::chrono::duration<double, std::milli>(got->timing.replyStarted -
                                                   got->timing.requestSent)
      .count();
}

// Whether one of a direction's transfers runs, as its latency sampler sees it.
using Transferring = std::atomic<bool>;

// `transfer`, shown in `transferring` while it runs, its bytes and rate added to `moved` and the
// progress.
Transfer tracked(Transferring& transferring, uint64_t& moved, Transfer transfer) {
  return [&transferring, &moved, transfer = std::move(transfer)](
             uint64_t bytes, std::chrono::milliseconds timeout) {
    transferring = true;
    Result<TransferOutcome> outcome = transfer(bytes, timeout);
    transferring = false;
    if (outcome.ok()) {
      moved += outcome->moved;
      updateProgress([&](SpeedProgress& p) {
        p.bytesUsed += outcome->moved;
        if (const std::optional<TransferSample>& s = outcome->sample) {
          p.rateMbps = static_cast<double>(s->bytes) * 8 / s->seconds / 1e6;
        }
      });
    }
    return outcome;
  };
}

// Latency samples during one direction.
struct LoadedSamples {
  std::vector<double> kept;  // ms, of the samples sent while a transfer ran
  int taken = 0;             // samples sent, kept or not
};

// A sample every kLatencySampleInterval (or as soon as the last one ends, when it took longer)
// until `stop` or `allowed` samples. Only a sample sent while a transfer runs is kept: one sent
// between two transfers would find the queue empty. Where it ends does not matter, since the
// queue it meets is the one in front of it as it arrives; requiring it to end within the same
// transfer would also drop most samples on a line whose queue is long beside its transfers.
void sampleUnderLoad(std::stop_token stop, HttpOwnConnection& connection,
                     const Transferring& transferring, int allowed, steady_clock::time_point deadline,
                     LoadedSamples& samples) {
  Mutex pause;
  std::condition_variable_any never;
  while (!stop.stop_requested() && samples.taken < allowed) {
    const steady_clock::time_point next = steady_clock::now() + kLatencySampleInterval;
    const bool loaded = transferring.load();
    const std::optional<double> ms = latencySample(connection, deadline);
    ++samples.taken;
    updateProgress([](SpeedProgress& p) { p.bytesUsed += kLatencySampleBytes; });
    if (ms && loaded) samples.kept.push_back(*ms);
    MutexLock guard(pause);
    never.wait_until(guard, stop, next, [] { return false; });
  }
}

// runDirection with `transfer` tracked and sampled for latency on `connection` meanwhile.
Status runLoadedDirection(const Transfer& transfer, uint64_t budget,
                          steady_clock::time_point phaseEnd, steady_clock::time_point deadline,
                          std::vector<TransferSample>& samples, uint64_t& moved,
                          HttpOwnConnection& connection, int allowed, LoadedSamples& loaded) {
  Transferring transferring{false};
  std::jthread sampler([&](std::stop_token stop) {
    sampleUnderLoad(stop, connection, transferring, allowed, deadline, loaded);
  });
  const Status status =
      runDirection(tracked(transferring, moved, transfer), budget, phaseEnd, deadline, samples);
  sampler.request_stop();
  sampler.join();
  return status;
}

// The interval between automatic tests; nullopt when they are off.
std::optional<std::chrono::minutes> scheduleInterval(const Json& settings) {
  if (trueAt(settings, "speed_live")) return kLiveInterval;
  if (!trueAt(settings, "speed_auto")) return std::nullopt;
  const auto interval = settings.find("speed_interval");
  if (interval == settings.end() || !interval->is_string()) return kDefaultInterval;
  return parseInterval(interval->get<std::string>());
}

}  // namespace

struct SpeedTurn {
  SpeedTurn() = default;
  SpeedTurn(const SpeedTurn&) = delete;
  SpeedTurn& operator=(const SpeedTurn&) = delete;
  ~SpeedTurn() {
    SpeedState& state = speedState();
    {
      MutexLock guard(state.runLock);
      state.progress = SpeedProgress();
    }
    state.runEnded.notify_all();
  }
};

std::shared_ptr<SpeedTurn> trySpeedTurn() {
  SpeedState& state = speedState();
  MutexLock guard(state.runLock);
  if (state.progress.running) return nullptr;
  state.progress.running = true;
  return std::make_shared<SpeedTurn>();
}

Json speedTest(const std::string& mode) { return speedTestWithin(mode, SpeedLimits()); }

Json speedTestWithin(const std::string& mode, const SpeedLimits& limits) {
  std::shared_ptr<SpeedTurn> turn;
  {
    SpeedState& state = speedState();
    MutexLock guard(state.runLock);
    state.runEnded.wait(guard,
                        [&]() QUILLON_REQUIRES(state.runLock) { return !state.progress.running; });
    state.progress.running = true;
    turn = std::make_shared<SpeedTurn>();
  }
  return speedTestOnTurn(*turn, mode, limits);
}

uint64_t speedBudgetBytes(const SpeedLimits& limits) {
  return limits.downloadBytes + limits.uploadBytes;
}

Json speedTestOnTurn(const SpeedTurn&, const std::string& mode, const SpeedLimits& limits) {
  updateProgress([&](SpeedProgress& p) {
    p.mode = mode;
    p.phase = "ping";
    p.budgetBytes = speedBudgetBytes(limits);
  });
  const double ping = pingOnce(kSpeedPingHost);

  // Every latency sample the test may send, reserved from the download's bytes up front, so that
  // the samples and the transfers together stay within the budget.
  const int allowedSamples =
      kIdleLatencySamples + static_cast<int>(limits.transferBudget / kLatencySampleInterval) + 2;
  const uint64_t reserved = static_cast<uint64_t>(allowedSamples) * kLatencySampleBytes;
  const uint64_t downloadBudget =
      limits.downloadBytes > reserved ? limits.downloadBytes - reserved : 0;
  int samplesTaken = 0;

  updateProgress([](SpeedProgress& p) { p.phase = "latency"; });
  HttpOwnConnection probe;
  std::vector<double> idleSamples;
  for (int i = 0; i < kIdleLatencySamples; ++i) {
    const std::optional<double> ms = latencySample(probe, steady_clock::time_point::max());
    ++samplesTaken;
    updateProgress([](SpeedProgress& p) { p.bytesUsed += kLatencySampleBytes; });
    // The service does not answer: the transfers will say why.
    if (!ms) break;
    idleSamples.push_back(*ms);
  }

  const steady_clock::time_point start = steady_clock::now();
  const steady_clock::time_point deadline = start + limits.transferBudget;
  const steady_clock::time_point downloadEnd =
      start + std::chrono::duration_cast<steady_clock::duration>(limits.transferBudget *
                                                                 kDownloadShare);
  std::optional<double> down;
  std::optional<double> up;
  std::string error;
  uint64_t bytesDown = 0;
  uint64_t bytesUp = 0;
  LoadedSamples loadedDown;
  LoadedSamples loadedUp;

  updateProgress([](SpeedProgress& p) {
    p.phase = "download";
    p.rateMbps.reset();
  });
  std::vector<TransferSample> downloads;
  Status downloaded =
      runLoadedDirection(downloadOnce, downloadBudget, downloadEnd, deadline, downloads, bytesDown,
                         probe, allowedSamples - samplesTaken, loadedDown);
  samplesTaken += loadedDown.taken;
  Result<double> downFigure = downloaded.ok() ? figureOf("download", downloads)
                                              : Result<double>(downloaded);
  if (!downFigure.ok()) {
    error = downFigure.message();
  } else {
    down = *downFigure;
    if (steady_clock::now() >= deadline) {
      error = kDeadlinePassed;
    } else {
      updateProgress([](SpeedProgress& p) {
        p.phase = "upload";
        p.rateMbps.reset();
      });
      std::string block(kUploadBlock, '\0');
      randomBytes(block.data(), block.size());
      const Result<double> roundTrip = uploadRoundTrip(block, deadline);
      std::vector<TransferSample> uploads;
      const Status uploaded = !roundTrip.ok()
                                  ? roundTrip.status()
                                  : runLoadedDirection(
                                        [&](uint64_t bytes, std::chrono::milliseconds timeout) {
                                          return uploadOnce(block, *roundTrip, bytes, timeout);
                                        },
                                        limits.uploadBytes, deadline, deadline, uploads, bytesUp,
                                        probe, allowedSamples - samplesTaken, loadedUp);
      samplesTaken += loadedUp.taken;
      Result<double> upFigure =
          uploaded.ok() ? figureOf("upload", uploads) : Result<double>(uploaded);
      if (upFigure.ok()) {
        up = *upFigure;
      } else {
        error = upFigure.message();
      }
    }
  }
  bytesDown += static_cast<uint64_t>(samplesTaken) * kLatencySampleBytes;

  const int64_t ts = unixSecondsNow();
  auto result =
      std::make_shared<const Json>(Json{{"ts", ts},
                                        {"down_mbps", figure(down)},
                                        {"up_mbps", figure(up)},
                                        {"ping_ms", ping >= 0 ? Json(ping) : Json(nullptr)},
                                        {"mode", mode},
                                        {"error", error}});
  const std::optional<double> idle = medianOf(idleSamples);
  const std::optional<double> loadedDownMs = medianOf(loadedDown.kept);
  const std::optional<double> loadedUpMs = medianOf(loadedUp.kept);
  std::optional<double> loaded = loadedDownMs;
  if (loadedUpMs && (!loaded || *loadedUpMs > *loaded)) loaded = loadedUpMs;
  std::optional<double> increase;
  if (idle && loaded) increase = *loaded - *idle;
  // The cloud's record keeps its six keys; the latency figures are this machine's history only.
  Json local = *result;
  local["idle_ms"] = figure(idle);
  local["loaded_down_ms"] = figure(loadedDownMs);
  local["loaded_up_ms"] = figure(loadedUpMs);
  local["latency_increase_ms"] = figure(increase);
  local["grade"] = increase ? Json(latencyGrade(*increase)) : Json(nullptr);
  local["bytes_down"] = bytesDown;
  local["bytes_up"] = bytesUp;
  {
    SpeedState& state = speedState();
    WriterLock lock(state.lock);
    state.last = result;
  }
  {
    SpeedState& state = speedState();
    MutexLock guard(state.runLock);
    state.lastLocal = std::make_shared<const Json>(local);
  }
  // Kept for the history page; one that cannot be kept is missing there only (and logged by the
  // history).
  (void)appendSpeedResult(historyDir(), local);
  return *result;
}

SpeedProgress speedProgress() {
  SpeedState& state = speedState();
  MutexLock guard(state.runLock);
  return state.progress;
}

std::shared_ptr<const Json> lastLocalSpeedResult() {
  SpeedState& state = speedState();
  MutexLock guard(state.runLock);
  return state.lastLocal;
}

std::string latencyGrade(double increaseMs) {
  const struct {
    double below;
    const char* grade;
  } bands[] = {{5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}};
  for (const auto& band : bands) {
    if (increaseMs < band.below) return band.grade;
  }
  return "F";
}

std::optional<double> medianOf(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                   values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

std::optional<double> directionMbps(const std::vector<TransferSample>& samples) {
  if (samples.empty()) return std::nullopt;
  const auto mbps = [](const TransferSample& s) {
    return static_cast<double>(s.bytes) * 8 / s.seconds / 1e6;
  };
  std::vector<double> rates;
  for (const TransferSample& s : samples) {
    if (s.seconds >= kCountedSeconds) rates.push_back(mbps(s));
  }
  if (rates.empty()) {
    return mbps(*std::max_element(samples.begin(), samples.end(),
                                  [](const TransferSample& a, const TransferSample& b) {
                                    return a.seconds < b.seconds;
                                  }));
  }
  std::sort(rates.begin(), rates.end());
  const double rank = kPercentile * static_cast<double>(rates.size() - 1);
  const size_t below = static_cast<size_t>(rank);
  if (below + 1 >= rates.size()) return rates.back();
  return rates[below] + (rank - static_cast<double>(below)) * (rates[below + 1] - rates[below]);
}

std::shared_ptr<const Json> lastSpeedResult() {
  SpeedState& state = speedState();
  ReaderLock lock(state.lock);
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
