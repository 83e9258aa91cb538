// The line watch: outages timed to the second with their cause, blips, periods of failing name
// lookups, degraded minutes and sleeps, found from one echo sample per second and the checks of
// each telemetry tick. Pure logic: no clock, socket or thread of its own. Not safe for concurrent
// use; one owner feeds it in time order.
//
// Rules:
// - Outage: no resolver answers in 3 consecutive seconds; it starts at the first of them and ends
//   when resolvers answer in 2 consecutive seconds, at the first of those. A single answered
//   second between silent ones belongs to the outage. A silence of 1 or 2 seconds is a blip.
// - Cause of an outage, from what else the silent seconds showed, the first that holds winning:
//   "no network" (no interface up with a default route: it explains everything else), "captive
//   portal" (an HTTP check within kPortalFreshSeconds was answered by a portal: the link works and
//   the user can act on it), "gateway unreachable" (the gateway's echo was lost too),
//   "internet unreachable" (the gateway answered, or there is no gateway to ask: a point-to-point
//   link). The cause is the one most of the outage's first 3 seconds show (the highest one on a
//   tie); later it changes once another cause has held for 3 consecutive seconds.
// - DNS failing: a failed DNS check while resolvers answered in the second it was made; it ends at
//   the next successful check, or when an outage, a sleep or stop() comes first.
// - Degraded: a calendar minute with kDegradedLossPercent or more of its resolver echoes lost,
//   over at least kMinDegradedEchoes echoes; outage seconds do not count (the outage says it).
//   Consecutive degraded minutes form one period whose loss is that of all its minutes.
// - Asleep: the machine's sleep, given by asleep(). Sleep seconds never count: an outage, a DNS
//   failing period or a silence still open then ends at the sleep's start (a silence too short
//   to be an outage is dropped, as suspending itself silences the line), and the seconds after
//   the sleep start afresh.
// - Seconds must come in increasing order; one not after the previous one (or inside a sleep
//   already given) is ignored, as is any input whose time is not a finite number. A missing second
//   is no news: it breaks a silence or an answered run without ending an outage. A sleep must be
//   given before the seconds whose echoes it lost: poll the SleepWatch before each second.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "history/line_event.h"

namespace quillon {

inline constexpr int kOutageSilentSeconds = 3;
inline constexpr int kOutageEndAnsweredSeconds = 2;
inline constexpr int kCauseChangeSeconds = 3;
inline constexpr double kPortalFreshSeconds = 30;
inline constexpr double kDegradedLossPercent = 5;
inline constexpr int kMinDegradedEchoes = 20;

// What the echoes of one second showed.
struct LineSecond {
  double second = 0;      // Unix seconds, whole: when the echoes were sent
  int resolversSent = 0;  // echoes sent to the resolvers (a send that failed counts); 0: no news
  int resolversAnswered = 0;            // of those, answered in time (at most resolversSent)
  std::optional<bool> gatewayAnswered;  // absent: there is no gateway target
  bool networkUp = true;                // an interface was up with a default route
};

// The checks of one telemetry tick.
struct LineCheck {
  double at = 0;               // Unix seconds the checks were started
  bool dnsOk = true;           // the DNS check resolved its name
  bool captivePortal = false;  // the HTTP check was answered by a redirect away or a foreign page
};

class LineWatch {
 public:
  // Each returns the events that began, changed or ended with this input, in order. An event is
  // keyed by its kind and start: a later one with the same key replaces it.
  std::vector<LineEvent> addSecond(const LineSecond& second);
  std::vector<LineEvent> addCheck(const LineCheck& check);
  // The machine slept from `start` to `end` (Unix seconds): the "asleep" event and whatever the
  // sleep ended; nothing when end is not after start.
  std::vector<LineEvent> asleep(double start, double end);
  // Ends every open period at the second after the last one fed (the agent stops).
  std::vector<LineEvent> stop();

 private:
  struct MinuteCount {
    long sent = 0;
    long answered = 0;
  };
  bool silent(const LineSecond& s) const { return s.resolversAnswered == 0; }
  std::string_view causeOf(const LineSecond& s) const;
  void count(const LineSecond& s);
  void closeMinutes(double before, std::vector<LineEvent>& out);
  void beginOutage(std::vector<LineEvent>& out);
  void endOutage(double end, std::vector<LineEvent>& out);
  void endDnsFailing(double end, std::vector<LineEvent>& out);
  void endDegraded(std::vector<LineEvent>& out);
  void resolvePendingDns(std::vector<LineEvent>& out);
  void breakRuns();

  std::optional<double> last_;      // the last second taken
  std::deque<LineSecond> pending_;  // seconds not yet known to be in or out of an outage
  std::optional<LineEvent> outage_;
  std::deque<std::string_view> causeRun_;  // the latest seconds' causes while an outage is open
  std::optional<LineEvent> dnsFailing_;
  std::optional<double> pendingDnsFail_;        // a failed check waiting for its second
  std::deque<std::pair<double, bool>> recent_;  // recent seconds: whether a resolver answered
  std::optional<double> portalAt_;              // the latest check that saw a portal
  std::map<double, MinuteCount> minutes_;       // by minute start, not yet closed
  std::optional<LineEvent> degraded_;
  MinuteCount degradedCount_;
  double degradedEnd_ = 0;  // the end of the degraded period's last minute
};

// Two clocks that part when the machine sleeps, and the wall clock; seconds each.
struct SleepClocks {
  std::function<double()> boottime;   // runs through suspend
  std::function<double()> monotonic;  // stops during suspend
  std::function<double()> wall;       // Unix seconds
};
// The system's CLOCK_BOOTTIME, CLOCK_MONOTONIC and wall clock.
SleepClocks systemSleepClocks();

inline constexpr double kMinSleepSeconds = 2;

struct SleepPeriod {
  double start = 0;  // Unix seconds, whole
  double end = 0;    // the first whole second after it
};

// Finds sleeps between polls: the boot-time clock moving ahead of the monotonic clock by
// kMinSleepSeconds or more (a shorter one is left to the per-second rules).
class SleepWatch {
 public:
  explicit SleepWatch(SleepClocks clocks);
  // The sleep since the previous poll (or construction), ending about now; absent when none.
  std::optional<SleepPeriod> poll();

 private:
  SleepClocks clocks_;
  double offset_ = 0;  // boottime - monotonic at the previous poll
};

}  // namespace quillon
