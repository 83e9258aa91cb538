#include "measure/probes.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <utility>

#include "platform/decimal.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/url.h"
#include "process/config.h"
#include "process/identity.h"
#include "process/settings.h"

namespace quillon {
namespace {

using std::chrono::steady_clock;

// ping waits 2 s for its reply (-W 2); the rest of the budget covers start-up and name lookup.
constexpr std::chrono::seconds kPingTimeout(4);
constexpr std::chrono::seconds kNmcliTimeout(5);
constexpr std::chrono::seconds kHTTPTestTimeout(5);
// Samples closer together than this give no rates: the division would only amplify noise.
constexpr double kMinRateInterval = 0.01;

struct TrafficState {
  Mutex lock;  // the traffic lock
  TrafficBaseline baseline QUILLON_GUARDED_BY(lock);
};

TrafficState& traffic() {
  // Never destroyed: workers may still sample while the process exits.
  static NoDestructor<TrafficState> state;
  return *state;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

double elapsedMs(steady_clock::time_point start) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start);
  return static_cast<double>(micros.count()) / 1000.0;
}

}  // namespace

std::string runCommand(std::chrono::milliseconds timeout, const std::string& program,
                       const std::vector<std::string>& args) {
  return runProcess(timeout, program, args);
}

double pingOnce(const std::string& host) {
  return parsePingTime(runCommand(kPingTimeout, "ping", {"-c", "1", "-W", "2", host}));
}

double parsePingTime(std::string_view output) {
  const std::string lower = asciiLower(output);
  size_t at = lower.find("time=");
  if (at == std::string::npos) at = lower.find("time<");
  if (at == std::string::npos) return -1;

  const auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  size_t i = at + 5;
  while (i < lower.size() && !numeric(lower[i])) ++i;
  const size_t start = i;
  while (i < lower.size() && numeric(lower[i])) ++i;
  if (i == start) return -1;

  double value = 0;
  const char* end = lower.data() + i;
  const auto [ptr, ec] = std::from_chars(lower.data() + start, end, value);
  if (ec != std::errc() || ptr != end) return -1;
  return value;
}

Json wifiInfo() {
  if (platformKind() == "android") return {{"connected", false}, {"interface", "wlan0"}};
  const std::optional<std::string> nmcli = lookPath("nmcli");
  if (!nmcli) return parseWifi("");
  return parseWifi(runCommand(kNmcliTimeout, *nmcli,
                              {"-t", "-f", "ACTIVE,SSID,SIGNAL,RATE,CHAN,DEVICE", "dev", "wifi"}));
}

Json parseWifi(std::string_view output) {
  Json record = {{"connected", false}, {"interface", "unknown"}};
  for (std::string_view line : splitAt(output, '\n')) {
    if (!line.starts_with("yes:")) continue;
    // nmcli escapes a colon inside a value as "\:"; that is not undone, as the tool's terse
    // format gives no other way to tell such a name from a field boundary.
    const std::vector<std::string_view> parts = splitAt(line, ':');
    if (parts.size() < 6) return record;
    record["connected"] = true;
    record["ssid"] = std::string(parts[1]);
    if (const std::optional<int64_t> signal = parseDecimalInt(parts[2])) {
      record["signal"] = *signal;
      record["signal_dbm"] = static_cast<double>(*signal) * 0.5 - 100;
    }
    record["rx_rate"] = std::string(parts[3]);
    record["channel"] = std::string(parts[4]);
    record["interface"] = std::string(parts[5]);
    return record;
  }
  return record;
}

ProcIO readProcIO() { return readProcIO(settings().procNetDevPath); }

ProcIO readProcIO(const std::string& path) {
  const Result<std::string> text = readFile(path);
  if (!text.ok()) return {};
  return parseProcNetDev(*text);
}

ProcIO parseProcNetDev(std::string_view text) {
  ProcIO io;
  io.ok = true;
  for (std::string_view line : splitAt(text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimSpace(line.substr(0, colon)) == "lo") continue;
    const std::vector<std::string_view> counters = fields(line.substr(colon + 1));
    if (counters.size() < 9) continue;
    // A counter that does not parse adds nothing rather than dropping the interface.
    io.rx += parseDecimalUint(counters[0]).value_or(0);
    io.tx += parseDecimalUint(counters[8]).value_or(0);
  }
  return io;
}

TrafficSample trafficSample() {
  TrafficState& state = traffic();
  MutexLock lock(state.lock);
  const ProcIO io = readProcIO();
  if (!io.ok) return {};
  return nextTrafficSample(state.baseline, io, steady_clock::now());
}

TrafficSample nextTrafficSample(TrafficBaseline& baseline, const ProcIO& io,
                                steady_clock::time_point now) {
  TrafficSample sample;
  sample.ok = true;
  sample.totalUp = io.tx;
  sample.totalDown = io.rx;
  if (baseline.at) {
    const double elapsed = std::chrono::duration<double>(now - *baseline.at).count();
    if (elapsed > kMinRateInterval) {
      // A total that fell (an interface went away) says nothing about this interval's rate.
      if (io.tx >= baseline.tx) sample.rateUp = static_cast<double>(io.tx - baseline.tx) / elapsed;
      if (io.rx >= baseline.rx) {
        sample.rateDown = static_cast<double>(io.rx - baseline.rx) / elapsed;
      }
    }
  }
  baseline = {io.tx, io.rx, now};
  return sample;
}

ProbeTime dnsTest() {
  const steady_clock::time_point start = steady_clock::now();
  const std::string host = config().DNSTestHost;
  // An empty name is no name; the resolver would otherwise be asked about the root.
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  ::freeaddrinfo(found);
  return {true, elapsedMs(start)};
}

HttpProbe httpTest() {
  const steady_clock::time_point start = steady_clock::now();
  HttpCall call;
  call.url = config().HTTPTestURL;
  call.timeout = kHTTPTestTimeout;
  call.maxBody = 1;
  call.keepBody = false;
  // A portal's redirect away is the answer to look at, and its login page is none of our business.
  call.sameOriginRedirects = true;
  const Result<HttpReply> reply = httpCall(call);
  if (!reply.ok()) return {};
  return {true, elapsedMs(start), portalReply(call.url, *reply)};
}

bool portalReply(std::string_view checkUrl, const HttpReply& reply) {
  constexpr long kNetworkAuthenticationRequired = 511;
  if (reply.status == kNetworkAuthenticationRequired) return true;
  const Result<Url> check = Url::parse(checkUrl);
  if (!check.ok()) return false;
  if (!reply.redirectUrl.empty()) {
    const Result<Url> target = Url::parse(reply.redirectUrl);
    return !target.ok() || asciiLower(target->host()) != asciiLower(check->host());
  }
  const bool noContentCheck = check->path().ends_with("_204");
  return noContentCheck && reply.status >= 200 && reply.status < 300 && reply.status != 204 &&
         reply.bodyBytes > 0;
}

}  // namespace quillon
