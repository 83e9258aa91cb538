// Bounded waits for events on other threads or in other processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillon::testing {

// Generous bound for events that take milliseconds, so a broken build fails instead of hanging.
inline constexpr std::chrono::seconds kEventWait{10};

// Polls `predicate` every few milliseconds; true as soon as it holds, false once `timeout` passed.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = kEventWait);

// A one-shot event that a test thread and a handler thread meet on.
class Signal {
 public:
  void notify();
  // Whether notify() came within `limit`.
  bool wait(std::chrono::milliseconds limit = kEventWait);
  // Whether notify() came already.
  bool done();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
};

}  // namespace quillon::testing
