// Desktop notifications of the line's outages (and, when the user asks, of degraded periods),
// sent to the freedesktop notification service on the user's session bus.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "history/line_event.h"
#include "platform/mutex.h"

namespace quillon {

// The user's choices, as the Control Center saves them.
struct NotifySwitches {
  bool outages = true;    // "Connection lost" / "Connection back"
  bool degraded = false;  // "Line degraded", at most one an hour
};

// The switches of the current configuration.
NotifySwitches configuredSwitches();

// A duration in whole seconds for people: "42 s", "2 min 5 s", "1 h 3 min", "2 d 4 h".
std::string durationText(double seconds);

// Turns line events into notifications. Safe for concurrent use; its calls never wait for the bus:
// a thread of its own sends, each call with a short time-out. No session bus or no notification
// service: nothing is shown and one log line says so, until a notification goes through again.
class DesktopNotifier {
 public:
  // `switches` is asked at each event, so a change in the Control Center counts at once.
  explicit DesktopNotifier(std::function<NotifySwitches()> switches = configuredSwitches);
  // Waits for the notification being sent, if any (at most the call's time-out); the ones still
  // waiting are dropped.
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // An event has begun: an outage (not of cause "no network", not while asleep) shows
  // "Connection lost", in place of the previous outage's when that one's end was never shown;
  // a degraded period shows "Line degraded" when that switch is on.
  void lineEventBegan(const LineEvent& event);
  // An event has ended: an outage whose "Connection lost" was shown replaces it by
  // "Connection back" with the duration and the cause.
  void lineEventEnded(const LineEvent& event);

 private:
  // One notification to send. Notifications with the same `slot` replace each other.
  struct Pending {
    std::string slot;
    std::string summary;
    std::string body;
    std::string category;  // the freedesktop category hint
    bool newSlot = false;  // the first of its slot: replaces nothing
  };

  void enqueue(Pending pending);
  void send(std::stop_token stop);

  std::function<NotifySwitches()> switches_;
  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Pending> queue_ QUILLON_GUARDED_BY(mutex_);
  bool asleep_ QUILLON_GUARDED_BY(mutex_) = false;
  // The start of the outage whose "Connection lost" was shown, until its "Connection back" or the
  // next outage's "Connection lost".
  std::optional<double> shownOutage_ QUILLON_GUARDED_BY(mutex_);
  // The start of the last degraded period shown.
  std::optional<double> shownDegraded_ QUILLON_GUARDED_BY(mutex_);
  std::jthread sender_;  // last: it starts once everything above is ready
};

}  // namespace quillon
