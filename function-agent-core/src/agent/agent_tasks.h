// Tasks the agent spawns on the runtime and keeps an eye on: one handle that
// can be asked without waiting whether its task ended, waited for with a
// deadline and aborted; and the set of I/O tasks, joined one at a time and
// cancelled together.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/agent_queue.h"
#include "foundation/runtime/runtime.h"

namespace cloud::agent {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Starts `task` on the runtime.
  static TaskHandle spawn(rt::awaitable<void> task);

  explicit operator bool() const { return s_ != nullptr; }
  bool finished() const;
  // Asks the task to stop at its next waiting point.
  void abort() const;
  // True once the task has ended; false at the deadline or on cancellation.
  rt::awaitable<bool> wait_until(std::optional<Instant> deadline) const;

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    WaitList waiters;
    rt::CancelHandle cancel;
  };
  std::shared_ptr<State> s_;
};

class IoTaskSet final : public Waitable {
 public:
  IoTaskSet();
  IoTaskSet(IoTaskSet&&) noexcept = default;
  IoTaskSet& operator=(IoTaskSet&&) noexcept = default;

  // `name` labels the task in its failure text.
  void spawn(std::string name, rt::awaitable<void> task);

  // Tasks running, or finished and not yet joined.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // A finished task's outcome, without waiting; nullopt when none finished.
  // A failure is its text: the task's name and whether it threw or was
  // cancelled.
  std::optional<std::expected<void, std::string>> try_join_next();
  // Waits for the next finished task; nullopt when the set is empty (or
  // the wait is cancelled).
  rt::awaitable<std::optional<std::expected<void, std::string>>> join_next();

  // Cancels every running task; none is waited for.
  void cancel_all();

  bool ready_or_register(const std::shared_ptr<Wake>& w) override;
  void unregister(const Wake* w) override;

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, rt::CancelHandle> running;
    std::deque<std::expected<void, std::string>> finished;
    WaitList waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace cloud::agent
