// Mutexes that clang's thread-safety analysis can follow. A field names its lock with
// QUILLON_GUARDED_BY, a function that expects a lock held with QUILLON_REQUIRES; the fuzz build
// (clang, -Wthread-safety) then rejects an access made without it. Under g++ the annotations
// expand to nothing. Take these mutexes through the scoped locks below: the analysis cannot see
// through std::lock_guard and its kin.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUILLON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLON_THREAD_ANNOTATION(x)
#endif

#define QUILLON_CAPABILITY(name) QUILLON_THREAD_ANNOTATION(capability(name))
#define QUILLON_SCOPED_CAPABILITY QUILLON_THREAD_ANNOTATION(scoped_lockable)
#define QUILLON_GUARDED_BY(lock) QUILLON_THREAD_ANNOTATION(guarded_by(lock))
#define QUILLON_REQUIRES(...) QUILLON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUILLON_ACQUIRE(...) QUILLON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUILLON_ACQUIRE_SHARED(...) \
  QUILLON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QUILLON_RELEASE(...) QUILLON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUILLON_RELEASE_SHARED(...) \
  QUILLON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

namespace quillon {

class QUILLON_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUILLON_ACQUIRE() { mutex_.lock(); }
  void unlock() QUILLON_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Many readers or one writer.
class QUILLON_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() QUILLON_ACQUIRE() { mutex_.lock(); }
  void unlock() QUILLON_RELEASE() { mutex_.unlock(); }
  void lock_shared() QUILLON_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() QUILLON_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex for its scope, or until unlock() (the end of the scope then lets go of nothing).
// It is itself a lock std::condition_variable_any can wait with (wait(lock) lets go and takes the
// mutex again before it returns), which keeps the analysis aware that the mutex is held around
// the wait.
class QUILLON_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUILLON_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUILLON_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() QUILLON_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() QUILLON_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Holds a SharedMutex shared (reading) for its scope.
class QUILLON_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) QUILLON_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() QUILLON_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex exclusively (writing) for its scope.
class QUILLON_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) QUILLON_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() QUILLON_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace quillon
