/*
 * Turns one echo sample per second and the checks of each tick into line events. While no outage
 * is open, pending_ holds silent seconds; while one is, it holds answered ones, until enough in a
 * row begin or end the outage. Seconds found to lie outside an outage are counted into their
 * minutes, which are judged once no pending second can still fall into them. Times are kept as
 * whole seconds, so comparing doubles exactly works.
 */
#include "measure/line_watch.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/clock.h"

namespace quillon {
namespace {

// Recent seconds kept so a DNS check can be matched with the echoes of its own second; the checks
// arrive a few seconds after the echoes they are matched with at most.
constexpr size_t kRecentSeconds = 30;
constexpr double kMinuteSeconds = 60;

// Causes in the order they win when several hold.
constexpr std::array<std::string_view, 4> kCauseOrder = {
    kCauseNoNetwork, kCauseCaptivePortal, kCauseGatewayUnreachable, kCauseInternetUnreachable};

size_t causeRank(std::string_view cause) {
  return static_cast<size_t>(std::find(kCauseOrder.begin(), kCauseOrder.end(), cause) -
                             kCauseOrder.begin());
}

double minuteOf(double second) { return std::floor(second / kMinuteSeconds) * kMinuteSeconds; }

double lossPercent(long sent, long answered) {
  return sent == 0 ? 0 : 100.0 * static_cast<double>(sent - answered) / static_cast<double>(sent);
}

LineEvent lineEvent(LineEventKind kind, double start) {
  LineEvent event;
  event.kind = kind;
  event.start = start;
  return event;
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::string_view LineWatch::causeOf(const LineSecond& s) const {
  if (!s.networkUp) return kCauseNoNetwork;
  if (portalAt_ && std::abs(s.second - *portalAt_) <= kPortalFreshSeconds) {
    return kCauseCaptivePortal;
  }
  // An absent value is not equal to false, so a line without a gateway target falls through to the
  // internet cause.
  if (s.gatewayAnswered == false) return kCauseGatewayUnreachable;
  return kCauseInternetUnreachable;
}

void LineWatch::count(const LineSecond& s) {
  MinuteCount& minute = minutes_[minuteOf(s.second)];
  minute.sent += s.resolversSent;
  minute.answered += s.resolversAnswered;
}

// Judges the minutes that end at or before `before`, oldest first. Nothing may be counted into a
// minute afterwards: it would open anew and be judged again on those echoes alone.
void LineWatch::closeMinutes(double before, std::vector<LineEvent>& out) {
  while (!minutes_.empty() && minutes_.begin()->first + kMinuteSeconds <= before) {
    // A copy, as the entry is erased next.
    const auto [start, minute] = *minutes_.begin();
    minutes_.erase(minutes_.begin());
    const bool degraded = minute.sent >= kMinDegradedEchoes &&
                          lossPercent(minute.sent, minute.answered) >= kDegradedLossPercent;
    if (!degraded) {
      endDegraded(out);
      continue;
    }
    // Only the minute directly after the period extends it; a minute without counted echoes leaves
    // a gap, and the next degraded one starts a new period.
    if (degraded_ && degradedEnd_ == start) {
      degradedCount_.sent += minute.sent;
      degradedCount_.answered += minute.answered;
    } else {
      endDegraded(out);
      degraded_ = lineEvent(LineEventKind::kDegraded, start);
      degradedCount_ = minute;
    }
    degradedEnd_ = start + kMinuteSeconds;
    // Loss is taken over all echoes of the period: 9 of 180 and then 18 of 180 lost make 27 of
    // 360, or 7.5 %.
    degraded_->lossPercent = lossPercent(degradedCount_.sent, degradedCount_.answered);
    out.push_back(*degraded_);
  }
}

void LineWatch::endDegraded(std::vector<LineEvent>& out) {
  if (!degraded_) return;
  degraded_->end = degradedEnd_;
  out.push_back(*degraded_);
  degraded_.reset();
}

// Needs the silent seconds in pending_ and drops them uncounted, so the outage does not show as
// loss too. Causes are tallied as they come: internet, gateway, no network leaves one each, and
// the rank picks no network; internet, gateway, internet gives internet with two.
void LineWatch::beginOutage(std::vector<LineEvent>& out) {
  std::string_view cause = kCauseOrder.back();
  long best = 0;
  for (const LineSecond& s : pending_) {
    const std::string_view c = causeOf(s);
    causeRun_.push_back(c);
    const long n = std::count(causeRun_.begin(), causeRun_.end(), c);
    if (n > best || (n == best && causeRank(c) < causeRank(cause))) {
      best = n;
      cause = c;
    }
  }
  const double start = pending_.front().second;
  pending_.clear();
  // Closed first, so that its end comes before the outage's beginning in the output.
  endDnsFailing(start, out);
  outage_ = lineEvent(LineEventKind::kOutage, start);
  outage_->cause = cause;
  out.push_back(*outage_);
}

void LineWatch::endOutage(double end, std::vector<LineEvent>& out) {
  if (!outage_) return;
  outage_->end = std::max(end, outage_->start + 1);
  out.push_back(*outage_);
  outage_.reset();
  causeRun_.clear();
}

// The period lasts at least one second: a check that passes in the second it began, say 10, ends
// it at 11.
void LineWatch::endDnsFailing(double end, std::vector<LineEvent>& out) {
  if (!dnsFailing_) return;
  dnsFailing_->end = std::max(end, dnsFailing_->start + 1);
  out.push_back(*dnsFailing_);
  dnsFailing_.reset();
}

void LineWatch::resolvePendingDns(std::vector<LineEvent>& out) {
  if (!pendingDnsFail_ || !last_ || *last_ < *pendingDnsFail_) return;
  const double at = *pendingDnsFail_;
  // Taken out before it is judged, so a failure is judged once; one whose second was missing or
  // has left recent_ is dropped.
  pendingDnsFail_.reset();
  const auto it =
      std::find_if(recent_.begin(), recent_.end(), [at](const auto& r) { return r.first == at; });
  // Lookups fail as a matter of course while the echoes do: that is the outage or blip, not DNS.
  if (it == recent_.end() || !it->second || outage_ || dnsFailing_) return;
  dnsFailing_ = lineEvent(LineEventKind::kDnsFailing, at);
  out.push_back(*dnsFailing_);
}

void LineWatch::breakRuns() {
  // A silence cut short by missing seconds may have gone on: neither a blip nor an outage, but
  // its lost echoes were real. Answered seconds inside an outage stay part of it.
  if (!outage_) {
    for (const LineSecond& s : pending_) count(s);
  }
  pending_.clear();
}

std::vector<LineEvent> LineWatch::addSecond(const LineSecond& given) {
  std::vector<LineEvent> out;
  if (!std::isfinite(given.second)) return out;
  LineSecond s = given;
  s.second = std::floor(s.second);
  // Raised to 0 first, because clamp needs its upper bound not to be below its lower one.
  s.resolversSent = std::max(s.resolversSent, 0);
  s.resolversAnswered = std::clamp(s.resolversAnswered, 0, s.resolversSent);
  if (last_ && s.second <= *last_) return out;
  if ((last_ && s.second > *last_ + 1) || s.resolversSent <= 0) breakRuns();
  last_ = s.second;
  if (s.resolversSent <= 0) return out;

  recent_.emplace_back(s.second, !silent(s));
  if (recent_.size() > kRecentSeconds) recent_.pop_front();

  if (!outage_) {
    if (silent(s)) {
      pending_.push_back(s);
      if (static_cast<int>(pending_.size()) == kOutageSilentSeconds) beginOutage(out);
    } else {
      if (!pending_.empty()) {
        LineEvent blip = lineEvent(LineEventKind::kBlip, pending_.front().second);
        blip.end = s.second;
        out.push_back(blip);
        for (const LineSecond& p : pending_) count(p);
        pending_.clear();
      }
      count(s);
    }
  } else if (silent(s)) {
    pending_.clear();  // a lone answered second inside the outage
    causeRun_.push_back(causeOf(s));
    if (static_cast<int>(causeRun_.size()) > kCauseChangeSeconds) causeRun_.pop_front();
    const std::string_view cause = causeRun_.back();
    // An outage begun as gateway unreachable changes on the third internet second in a row; a
    // different cause in between starts the wait over.
    if (static_cast<int>(causeRun_.size()) == kCauseChangeSeconds && cause != outage_->cause &&
        std::all_of(causeRun_.begin(), causeRun_.end(),
                    [cause](std::string_view c) { return c == cause; })) {
      outage_->cause = std::string(cause);
      out.push_back(*outage_);
    }
  } else {
    pending_.push_back(s);
    if (static_cast<int>(pending_.size()) == kOutageEndAnsweredSeconds) {
      endOutage(pending_.front().second, out);
      for (const LineSecond& p : pending_) count(p);
      pending_.clear();
    }
  }

  resolvePendingDns(out);
  // A pending second may still be counted, so its minute must stay open: a silence begun at 59
  // holds back the minute from 0 until it is settled, while an answered 59 outside an outage
  // closes it at once, 59 + 1 being 60.
  closeMinutes(pending_.empty() ? s.second + 1 : pending_.front().second, out);
  return out;
}

std::vector<LineEvent> LineWatch::addCheck(const LineCheck& check) {
  std::vector<LineEvent> out;
  if (!std::isfinite(check.at)) return out;
  const double at = std::floor(check.at);
  if (check.captivePortal) {
    portalAt_ = at;
  } else {
    portalAt_.reset();
  }
  if (check.dnsOk) {
    pendingDnsFail_.reset();
    endDnsFailing(at, out);
  } else if (!dnsFailing_) {
    // The echoes of that second may be in already or still to come; in the latter case addSecond()
    // tries again.
    pendingDnsFail_ = at;
    resolvePendingDns(out);
  }
  return out;
}

std::vector<LineEvent> LineWatch::asleep(double start, double end) {
  std::vector<LineEvent> out;
  if (!std::isfinite(start) || !std::isfinite(end) || end <= start) return out;
  start = std::floor(start);
  end = std::ceil(end);
  // Seconds already taken were measured awake.
  if (last_) start = std::max(start, *last_ + 1);
  // The start may have moved past the end: with 50 as the last second taken, a sleep from 48 to 50
  // becomes 51 to 52.
  end = std::max(end, start + 1);

  // The silence that suspending itself causes is no blip, and its echoes say nothing of the line.
  pending_.clear();
  endOutage(start, out);
  endDnsFailing(start, out);
  pendingDnsFail_.reset();
  // A sleep may well end on another network; its portal is not this one's.
  portalAt_.reset();
  LineEvent sleep = lineEvent(LineEventKind::kAsleep, start);
  sleep.end = end;
  out.push_back(sleep);
  // Seconds inside the sleep are now too old to be taken, and the one at `end` follows without a
  // gap.
  last_ = end - 1;
  return out;
}

std::vector<LineEvent> LineWatch::stop() {
  std::vector<LineEvent> out;
  if (!last_) return out;
  const double end = *last_ + 1;
  // Comes before the minutes close, so that a short silence at the very end still counts as loss.
  breakRuns();
  endOutage(end, out);
  endDnsFailing(end, out);
  pendingDnsFail_.reset();
  closeMinutes(std::numeric_limits<double>::infinity(), out);
  // The last minute may be unfinished: stopping after second 72 ends the period at 73, not 120.
  degradedEnd_ = std::min(degradedEnd_, end);
  endDegraded(out);
  return out;
}

SleepClocks systemSleepClocks() {
  return {[] { return clockSeconds(CLOCK_BOOTTIME); }, [] { return clockSeconds(CLOCK_MONOTONIC); },
          unixNow};
}

SleepWatch::SleepWatch(SleepClocks clocks)
    : clocks_(std::move(clocks)), offset_(clocks_.boottime() - clocks_.monotonic()) {}

std::optional<SleepPeriod> SleepWatch::poll() {
  const double offset = clocks_.boottime() - clocks_.monotonic();
  const double slept = offset - offset_;
  // Moved on even below the threshold, so that short sleeps do not add up to a long one.
  offset_ = offset;
  if (slept < kMinSleepSeconds) return std::nullopt;
  // Timers due during the sleep fire as the machine wakes, so a poll comes soon after the wake.
  const double wall = clocks_.wall();
  // Rounded outwards: a wall time of 1000.5 after 600.2 s asleep gives 400 to 1001.
  return SleepPeriod{std::floor(wall - slept), std::ceil(wall)};
}

}  // namespace quillon
