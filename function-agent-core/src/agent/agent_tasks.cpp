/*
 * Runs coroutines on the runtime and records how each one ends in a state shared between the owner
 * and the completion callback. The callback changes that state and notifies under its mutex, and
 * waiters check and register under the same mutex, so an ending between the check and the sleep is
 * not missed. Cancelling only asks a task to stop: it counts as ended once its callback has run.
 */
#include "agent/agent_tasks.h"

namespace cloud::agent {

TaskHandle TaskHandle::spawn(rt::awaitable<void> task) {
  TaskHandle h;
  h.s_ = std::make_shared<State>();
  // The callback owns a reference to the state, which therefore outlives the last handle if the
  // task is still running.
  rt::spawn(
      std::move(task),
      [s = h.s_](std::expected<void, rt::TaskError>) {
        std::lock_guard lock(s->mutex);
        s->done = true;
        s->waiters.notify_all();
      },
      h.s_->cancel);
  return h;
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mutex);
  return s_->done;
}

void TaskHandle::abort() const {
  if (s_) s_->cancel.cancel();
}

rt::awaitable<bool> TaskHandle::wait_until(std::optional<Instant> deadline) const {
  if (!s_) co_return true;
  auto wake = co_await make_wake();
  for (;;) {
    {
      std::lock_guard lock(s_->mutex);
      // The wake may still be listed from the round before; taking it out first keeps it from
      // being listed twice.
      s_->waiters.remove(wake.get());
      if (s_->done) co_return true;
      s_->waiters.add(wake);
    }
    const bool woken = co_await wake->wait(deadline);
    // The deadline or a cancellation ended the wait. The flag is read again under the lock, so a
    // task that ended at the same moment still counts.
    if (!woken) {
      std::lock_guard lock(s_->mutex);
      s_->waiters.remove(wake.get());
      co_return s_->done;
    }
  }
}

IoTaskSet::IoTaskSet() : s_(std::make_shared<State>()) {}

void IoTaskSet::spawn(std::string name, rt::awaitable<void> task) {
  rt::CancelHandle cancel;
  std::uint64_t id;
  {
    std::lock_guard lock(s_->mutex);
    id = s_->next_id++;
    // Recorded before the task starts, so the callback finds the id even if the task ends at once.
    s_->running.emplace(id, cancel);
  }
  rt::spawn(
      std::move(task),
      [s = s_, id, name = std::move(name), cancel](std::expected<void, rt::TaskError> r) {
        // The default outcome is success. A cancelled task that fails with an error of its own
        // misses the first branch and is reported as panicked.
        std::expected<void, std::string> outcome;
        // Cancellation is cooperative: a cancelled task may still end normally.
        if (cancel.is_cancelled() && (r || r.error().kind == rt::TaskError::Kind::Cancelled)) {
          outcome = std::unexpected("task " + name + " was cancelled");
        } else if (!r) {
          if (r.error().kind == rt::TaskError::Kind::Cancelled)
            outcome = std::unexpected("task " + name + " was cancelled");
          else
            outcome = std::unexpected("task " + name + " panicked" +
                                      (r.error().text.empty() ? std::string() : ": " + r.error().text));
        }
        std::lock_guard lock(s->mutex);
        s->running.erase(id);
        // Erased and queued under one lock, so size() does not dip in between: 2 running and 1
        // finished become 1 and 2, still 3.
        s->finished.push_back(std::move(outcome));
        s->waiters.notify_all();
      },
      cancel);
}

std::size_t IoTaskSet::size() const {
  std::lock_guard lock(s_->mutex);
  return s_->running.size() + s_->finished.size();
}

std::optional<std::expected<void, std::string>> IoTaskSet::try_join_next() {
  std::lock_guard lock(s_->mutex);
  if (s_->finished.empty()) return std::nullopt;
  auto out = std::move(s_->finished.front());
  s_->finished.pop_front();
  return out;
}

rt::awaitable<std::optional<std::expected<void, std::string>>> IoTaskSet::join_next() {
  for (;;) {
    // A task that ends between this call and the next check still counts in size(), so the set is
    // not taken for empty too early.
    if (auto r = try_join_next()) co_return r;
    if (empty()) co_return std::nullopt;
    std::vector<Waitable*> sources{this};  // named: GCC 12 and braced lists in co_await
    const bool ready = co_await wait_ready(std::move(sources));
    if (!ready) co_return std::nullopt;
  }
}

void IoTaskSet::cancel_all() {
  std::lock_guard lock(s_->mutex);
  // The entries stay until their callbacks move them to `finished`; cancelled tasks still have to
  // be joined before the set is empty.
  for (auto& [id, cancel] : s_->running) cancel.cancel();
}

bool IoTaskSet::ready_or_register(const std::shared_ptr<Wake>& w) {
  std::lock_guard lock(s_->mutex);
  if (!s_->finished.empty()) return true;
  s_->waiters.add(w);
  return false;
}

void IoTaskSet::unregister(const Wake* w) {
  std::lock_guard lock(s_->mutex);
  s_->waiters.remove(w);
}

}  // namespace cloud::agent
