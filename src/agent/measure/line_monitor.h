// The line watch as the agent runs it: fed by the echo prober's seconds and by each telemetry
// tick's checks, with the machine's sleeps found between seconds and whether a default route
// exists looked up when a second was silent; every event it finds goes to one sink.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/line_event.h"
#include "measure/line_watch.h"
#include "platform/mutex.h"

namespace quillon {

// The line's outages and blips since the watch started.
struct LineFigures {
  uint64_t outages = 0;
  uint64_t blips = 0;
  double outageSeconds = 0;  // the outages' length, the current one's so far included
  bool inOutage = false;     // an outage goes on
  std::string cause;         // the current outage's cause, when one goes on
};

// Whether a /proc/net/route text holds a default route on an interface that is up.
bool hasDefaultRoute(std::string_view routeTable);

// What gave an event: the line's echoes and checks, or the watch itself, which ends whatever is
// open when the machine sleeps or the watch stops. An outage the watch ended did not end on the
// line: it may well go on.
enum class EventSource { kLine, kWatch };

// Safe for concurrent use: the prober's thread and the telemetry worker feed it.
class LineMonitor {
 public:
  using Sink = std::function<void(const LineEvent&, EventSource)>;

  // `sink` is called with each event as it begins, changes or ends, and what gave it, in order,
  // under the monitor's lock: keep it short.
  explicit LineMonitor(Sink sink, SleepClocks clocks = systemSleepClocks(),
                       std::string routeTablePath = "/proc/net/route");

  // One second of echoes; `networkUp` is filled in here.
  void addSecond(LineSecond second);
  // The checks of one telemetry tick.
  void addCheck(const LineCheck& check);
  // Ends whatever is open (the watch stops).
  void stop();

  // The counts so far, an ongoing outage's seconds up to `now` (Unix seconds) included.
  LineFigures figures(double now) const;

 private:
  void emit(const std::vector<LineEvent>& events, EventSource source) QUILLON_REQUIRES(mutex_);

  const Sink sink_;
  const std::string routeTablePath_;
  mutable Mutex mutex_;
  LineWatch watch_ QUILLON_GUARDED_BY(mutex_);
  SleepWatch sleep_ QUILLON_GUARDED_BY(mutex_);
  LineFigures figures_ QUILLON_GUARDED_BY(mutex_);  // the ongoing outage's seconds left out
  std::optional<double> outageStart_ QUILLON_GUARDED_BY(mutex_);  // of the ongoing outage
};

}  // namespace quillon
