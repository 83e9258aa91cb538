// A holder for process-wide state that is built on first use and never destroyed, so detached
// connection threads and workers that still run while the process exits never read a destroyed
// object. Use it as a function-local static: `static NoDestructor<Config> config;`.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace quillon {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // The held object's destructor never runs, by design.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quillon
