/*
 * Puts locking, the route lookup and sleep detection around the line watch. Seconds and checks go
 * into the watch under one mutex, and the events that come back pass through emit(), which updates
 * the running figures before handing each event to the sink.
 */
#include "measure/line_monitor.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/file.h"
#include "platform/text.h"

namespace quillon {
namespace {

constexpr unsigned long kRouteUp = 0x1;  // RTF_UP

}  // namespace

bool hasDefaultRoute(std::string_view routeTable) {
  bool header = true;
  for (std::string_view line : splitAt(routeTable, '\n')) {
    if (header) {  // "Iface Destination Gateway Flags ..."
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    for (std::string_view f : splitAt(line, '\t')) {
      while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
      // Dropping empty fields keeps a doubled tab from shifting the field numbers used below.
      if (!f.empty()) fields.push_back(f);
    }
    // Destination and mask must both be zero: destination 00000000 with mask 00000080 covers only
    // half the addresses.
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
    const std::string flags(fields[3]);
    char* end = nullptr;
    const unsigned long value = std::strtoul(flags.c_str(), &end, 16);
    // Text that is not wholly hex is refused; 0003 has the up bit, 0002 does not.
    if (end != flags.c_str() && *end == '\0' && (value & kRouteUp)) return true;
  }
  return false;
}

LineMonitor::LineMonitor(Sink sink, SleepClocks clocks, std::string routeTablePath)
    : sink_(std::move(sink)),
      routeTablePath_(std::move(routeTablePath)),
      sleep_(std::move(clocks)) {}

void LineMonitor::addSecond(LineSecond second) {
  // Only a silent second's cause asks whether there is a network at all: an answered one has one.
  if (second.resolversAnswered == 0) {
    // Read before the lock is taken, so file access does not hold up the other thread. A table
    // that cannot be read counts as no network.
    const Result<std::string> table = readFile(routeTablePath_);
    second.networkUp = table.ok() && hasDefaultRoute(*table);
  }
  MutexLock guard(mutex_);
  // A sleep comes before the seconds after it, whose echoes it may have cost.
  if (const std::optional<SleepPeriod> slept = sleep_.poll()) {
    emit(watch_.asleep(slept->start, slept->end), EventSource::kWatch);
  }
  emit(watch_.addSecond(second), EventSource::kLine);
}

void LineMonitor::addCheck(const LineCheck& check) {
  MutexLock guard(mutex_);
  emit(watch_.addCheck(check), EventSource::kLine);
}

void LineMonitor::stop() {
  MutexLock guard(mutex_);
  emit(watch_.stop(), EventSource::kWatch);
}

LineFigures LineMonitor::figures(double now) const {
  MutexLock guard(mutex_);
  LineFigures figures = figures_;
  // A `now` before the outage's start adds nothing rather than shortening the total.
  if (outageStart_) figures.outageSeconds += std::max(0.0, now - *outageStart_);
  return figures;
}

// An outage arrives several times under one start: open when it begins or its cause changes, then
// with its end. Start 2, start 2 with a new cause and then 2 to 8 count as one outage of 6
// seconds.
void LineMonitor::emit(const std::vector<LineEvent>& events, EventSource source) {
  for (const LineEvent& event : events) {
    if (event.kind == LineEventKind::kOutage) {
      if (!event.end) {
        // Begun, or its cause changed.
        if (outageStart_ != event.start) ++figures_.outages;
        outageStart_ = event.start;
        figures_.inOutage = true;
        figures_.cause = event.cause;
      } else {
        figures_.outageSeconds += *event.end - event.start;
        outageStart_.reset();
        figures_.inOutage = false;
        figures_.cause.clear();
      }
    } else if (event.kind == LineEventKind::kBlip && event.end) {
      ++figures_.blips;
    }
    sink_(event, source);
  }
}

}  // namespace quillon
