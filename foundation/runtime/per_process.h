#pragma once
// Objects that run threads of their own, one per process. A forked child has
// none of its parent's threads: it makes its own objects on first use and
// leaves the parent's alone (never used, never destroyed: they may hold the
// parent's connections and epoll instances).

#include <atomic>
#include <cstdint>
#include <mutex>

namespace cloud::rt {

namespace detail {
// Registered with the fork hooks for the life of the process: held across a
// fork, emptied in the child.
struct ProcessSlot {
  ProcessSlot();
  std::atomic<void*> object{nullptr};
  std::mutex mutex;
};
}  // namespace detail

template <class T>
class PerProcess {
 public:
  // This process's object, made by `make()` (a new T*) when there is none.
  template <class Make>
  T& get(Make&& make) {
    if (void* p = slot_.object.load(std::memory_order_acquire)) return *static_cast<T*>(p);
    std::lock_guard lock(slot_.mutex);
    void* p = slot_.object.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = make();
      slot_.object.store(p, std::memory_order_release);
    }
    return *static_cast<T*>(p);
  }
  // The object if this process has made it.
  T* peek() const noexcept { return static_cast<T*>(slot_.object.load(std::memory_order_acquire)); }

 private:
  detail::ProcessSlot slot_;
};

// How many forks this process descends from since the first per-process
// object was made: what was made in an earlier generation belongs to a parent
// and is left untouched.
std::uint64_t fork_generation() noexcept;

}  // namespace cloud::rt
