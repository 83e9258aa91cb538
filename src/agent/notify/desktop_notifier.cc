#include "notify/desktop_notifier.h"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "process/config.h"
#include "process/log.h"

namespace quillon {
namespace {

constexpr char kAppName[] = "Quillon";
// The menu entry's id (without ".desktop") and the icon it names.
constexpr char kDesktopEntry[] = "studio.tarsel.quillon";
constexpr char kAppIcon[] = "quillon";
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
// A notification service that does not answer within this gives up the one notification only.
constexpr uint64_t kCallTimeoutMicroseconds = 2'000'000;
// Notifications a stuck service leaves waiting; more are dropped.
constexpr size_t kMaxWaiting = 16;
// Degraded periods come and go by the minute; one notice an hour is enough.
constexpr double kDegradedQuietSeconds = 3600;
// The server's own display time.
constexpr int32_t kDefaultExpiry = -1;

constexpr char kOutageSlot[] = "outage";
constexpr char kDegradedSlot[] = "degraded";

using BusPtr = std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)>;
using MessagePtr = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// sd_bus_error frees itself.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// Opens the user's session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
// Error: "no session bus: <cause>".
Result<BusPtr> openSessionBus() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) return Status::error(fmt::format("no session bus: {}", std::strerror(-r)));
  return BusPtr(bus, sd_bus_flush_close_unref);
}

// Appends the hints a{sv}: the menu entry, so the desktop groups and themes it, and the category.
int appendHints(sd_bus_message* m, const std::string& category) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", kDesktopEntry);
  if (r < 0) return r;
  r = sd_bus_message_append(m, "{sv}", "category", "s", category.c_str());
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// Calls Notify; the id the service gave the notification. Error: "no notification service on the
// session bus" when nobody owns the name, else "Notify: <cause>".
Result<uint32_t> callNotify(sd_bus* bus, uint32_t replaces, const std::string& summary,
                            const std::string& body, const std::string& category) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kService, kObjectPath, kService, "Notify");
  MessagePtr call(raw, sd_bus_message_unref);
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "susssas", kAppName, replaces, kAppIcon, summary.c_str(),
                              body.c_str(), 0);
  }
  if (r >= 0) r = appendHints(call.get(), category);
  if (r >= 0) r = sd_bus_message_append(call.get(), "i", kDefaultExpiry);
  if (r < 0) return Status::error(fmt::format("Notify: {}", std::strerror(-r)));

  BusError error;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call(bus, call.get(), kCallTimeoutMicroseconds, &error.error, &rawReply);
  MessagePtr reply(rawReply, sd_bus_message_unref);
  if (r < 0) {
    if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                               SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      return Status::error("no notification service on the session bus");
    }
    const char* cause = sd_bus_error_is_set(&error.error) && error.error.message != nullptr
                            ? error.error.message
                            : std::strerror(-r);
    return Status::error(fmt::format("Notify: {}", cause));
  }
  uint32_t id = 0;
  r = sd_bus_message_read(reply.get(), "u", &id);
  if (r < 0) return Status::error(fmt::format("Notify: reply: {}", std::strerror(-r)));
  return id;
}

// Sends one notification on `bus`, opening it first when it is not open. A bus that went away is
// dropped, to be opened afresh for the next notification.
Result<uint32_t> deliver(BusPtr& bus, uint32_t replaces, const std::string& summary,
                         const std::string& body, const std::string& category) {
  if (!bus) {
    Result<BusPtr> opened = openSessionBus();
    if (!opened.ok()) return opened.status();
    bus = std::move(*opened);
  }
  Result<uint32_t> id = callNotify(bus.get(), replaces, summary, body, category);
  if (sd_bus_is_open(bus.get()) <= 0) bus.reset();
  return id;
}

std::string lostBody(const std::string& cause) {
  return cause.empty() ? std::string("Cause unknown") : "Cause: " + cause;
}

std::string backBody(const LineEvent& event) {
  const std::string down = "Down " + durationText(*event.end - event.start);
  return event.cause.empty() ? down : fmt::format("{} ({})", down, event.cause);
}

std::string degradedBody(const LineEvent& event) {
  if (!event.lossPercent) return "Packet loss of 5 % or more";
  return fmt::format("Packet loss {:.0f} %", *event.lossPercent);
}

}  // namespace

NotifySwitches configuredSwitches() {
  const Config c = readConfig();
  return NotifySwitches{.outages = c.NotifyOutages, .degraded = c.NotifyDegraded};
}

std::string durationText(double seconds) {
  const int64_t total = seconds > 0 ? static_cast<int64_t>(std::llround(seconds)) : 0;
  struct Unit {
    int64_t seconds;
    const char* name;
  };
  // Each duration is told in its largest unit and the next one down.
  constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  for (size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (total < kUnits[i].seconds) continue;
    const int64_t major = total / kUnits[i].seconds;
    const int64_t minor = total % kUnits[i].seconds / kUnits[i + 1].seconds;
    if (minor == 0) return fmt::format("{} {}", major, kUnits[i].name);
    return fmt::format("{} {} {} {}", major, kUnits[i].name, minor, kUnits[i + 1].name);
  }
  return fmt::format("{} s", total);
}

DesktopNotifier::DesktopNotifier(std::function<NotifySwitches()> switches)
    : switches_(std::move(switches)),
      sender_([this](std::stop_token stop) { send(std::move(stop)); }) {}

DesktopNotifier::~DesktopNotifier() {
  {
    MutexLock lock(mutex_);
    sender_.request_stop();
  }
  wake_.notify_all();
}

void DesktopNotifier::lineEventBegan(const LineEvent& event) {
  const NotifySwitches on = switches_();
  MutexLock lock(mutex_);
  switch (event.kind) {
    case LineEventKind::kAsleep:
      asleep_ = true;
      return;
    case LineEventKind::kOutage:
      // The desktop shows a missing network itself, and it is often the user's own doing.
      if (!on.outages || asleep_ || event.cause == kCauseNoNetwork) return;
      {
        // A "Connection lost" still shown without its "Connection back" (the agent stopped, or
        // the machine slept, during that outage) gives way to this one: no pile.
        const bool replacesShown = shownOutage_.has_value();
        shownOutage_ = event.start;
        lock.unlock();
        enqueue({.slot = kOutageSlot,
                 .summary = "Connection lost",
                 .body = lostBody(event.cause),
                 .category = "network.disconnected",
                 .newSlot = !replacesShown});
      }
      return;
    case LineEventKind::kDegraded:
      if (!on.degraded || asleep_) return;
      if (shownDegraded_ && event.start - *shownDegraded_ < kDegradedQuietSeconds) return;
      shownDegraded_ = event.start;
      lock.unlock();
      enqueue({.slot = kDegradedSlot,
               .summary = "Line degraded",
               .body = degradedBody(event),
               .category = "network",
               .newSlot = false});
      return;
    case LineEventKind::kBlip:
    case LineEventKind::kDnsFailing:
      return;
  }
}

void DesktopNotifier::lineEventEnded(const LineEvent& event) {
  MutexLock lock(mutex_);
  if (event.kind == LineEventKind::kAsleep) {
    asleep_ = false;
    return;
  }
  // Only an outage whose "Connection lost" is on the screen gets its "Connection back".
  if (event.kind != LineEventKind::kOutage || !event.end || shownOutage_ != event.start) return;
  shownOutage_.reset();
  lock.unlock();
  enqueue({.slot = kOutageSlot,
           .summary = "Connection back",
           .body = backBody(event),
           .category = "network.connected",
           .newSlot = false});
}

void DesktopNotifier::enqueue(Pending pending) {
  {
    MutexLock lock(mutex_);
    if (queue_.size() >= kMaxWaiting) return;
    queue_.push_back(std::move(pending));
  }
  wake_.notify_all();
}

void DesktopNotifier::send(std::stop_token stop) {
  // Everything on the bus stays on this thread: an sd-bus connection is not for sharing.
  BusPtr bus(nullptr, sd_bus_flush_close_unref);
  std::map<std::string, uint32_t> shown;  // slot -> the id of its notification on the screen
  bool reported = false;                  // whether the log already says why none are shown
  for (;;) {
    Pending next;
    {
      MutexLock lock(mutex_);
      while (queue_.empty() && !stop.stop_requested()) wake_.wait(lock);
      if (stop.stop_requested()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    const uint32_t replaces = next.newSlot ? 0 : shown[next.slot];
    const Result<uint32_t> id = deliver(bus, replaces, next.summary, next.body, next.category);
    if (!id.ok()) {
      if (!reported) logf("desktop notifications not shown: {}", id.message());
      reported = true;
      shown.erase(next.slot);
      continue;
    }
    reported = false;
    shown[next.slot] = *id;
  }
}

}  // namespace quillon
