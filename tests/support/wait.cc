#include "support/wait.h"

#include <thread>

namespace quillon::testing {
namespace {

constexpr std::chrono::milliseconds kPollInterval{2};

}  // namespace

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void Signal::notify() {
  std::lock_guard lock(mutex_);
  done_ = true;
  cv_.notify_all();
}

bool Signal::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return done_; });
}

bool Signal::done() {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace quillon::testing
