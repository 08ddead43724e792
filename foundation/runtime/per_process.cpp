/*
 * Lists the slots and locks them all before a fork, so none is mid-creation when the child is
 * copied; the parent then just unlocks, while the child also empties them and raises the
 * generation.
 */
#include "foundation/runtime/per_process.h"

#include <pthread.h>

#include <vector>

namespace cloud::rt {
namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

struct Slots {
  std::mutex mutex;
  std::vector<detail::ProcessSlot*> all;
};
Slots& slots() {
  static auto* s = new Slots();  // outlives every slot
  return *s;
}

void lock_for_fork() {
  auto& s = slots();
  // Held across the fork, so no slot can join the list between locking and unlocking.
  s.mutex.lock();
  for (auto* slot : s.all) slot->mutex.lock();
}
void unlock_in_parent() {
  auto& s = slots();
  for (auto* slot : s.all) slot->mutex.unlock();
  s.mutex.unlock();
}
void empty_in_child() {
  auto& s = slots();
  for (auto* slot : s.all) {
    // Relaxed is enough: the child has just this one thread.
    slot->object.store(nullptr, std::memory_order_relaxed);
    slot->mutex.unlock();
  }
  g_fork_generation.fetch_add(1, std::memory_order_release);
  s.mutex.unlock();
}

}  // namespace

detail::ProcessSlot::ProcessSlot() {
  static const bool hooked = ::pthread_atfork(&lock_for_fork, &unlock_in_parent, &empty_in_child) == 0;
  (void)hooked;
  auto& s = slots();
  std::lock_guard lock(s.mutex);
  s.all.push_back(this);
}

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_acquire); }

}  // namespace cloud::rt
