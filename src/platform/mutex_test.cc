#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A wait lets go of the mutex, so the other thread can change what it waits for, and holds it
// again when it returns.
TEST(MutexTest, ConditionWaitWithAMutexLock) {
  Mutex mutex;
  std::condition_variable_any changed;
  int value = 0;
  std::thread writer([&] {
    MutexLock lock(mutex);
    value = 1;
    changed.notify_all();
  });
  {
    MutexLock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return value == 1; }));
    value = 2;
  }
  writer.join();
  MutexLock lock(mutex);
  EXPECT_EQ(value, 2);
}

// A scope may let go of the lock early (before it sends a reply, say); its end must then not let
// go a second time (the ThreadSanitizer build reports such an unlock).
TEST(MutexTest, UnlockLetsGoBeforeTheScopeEnds) {
  Mutex mutex;
  std::future<void> other;
  {
    MutexLock lock(mutex);
    lock.unlock();
    other = std::async(std::launch::async, [&mutex] { MutexLock inner(mutex); });
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  }
  other.wait();
  MutexLock again(mutex);
}

TEST(MutexTest, WriterExcludesReaders) {
  SharedMutex mutex;
  int value = 0;
  std::thread reader;
  {
    WriterLock lock(mutex);
    reader = std::thread([&] {
      ReaderLock read(mutex);
      EXPECT_EQ(value, 1);
    });
    value = 1;
  }
  reader.join();
}

}  // namespace
}  // namespace quillon
