// The bounded queues between the agent's tasks: many senders, one receiver,
// closed for the receiver once every sender is gone and for senders once the
// receiver is gone. Waiting never blocks a thread, a send can give up at a
// deadline, and one task can wait on several queues at once without taking
// a message it does not then handle.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/runtime/runtime.h"

namespace cloud::agent {

using Instant = std::chrono::steady_clock::time_point;

// now + d, held at the clock's end instead of wrapping.
inline Instant saturating_deadline(Instant now, std::chrono::nanoseconds d) {
  using D = Instant::duration;
  const auto left = Instant::max() - now;
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(left)) return Instant::max();
  return now + std::chrono::duration_cast<D>(d);
}

// One waiting task's wake-up: notified from any thread, remembered until the
// task waits, so a wake between a check and the wait is not lost.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }

  // False when the deadline passed or the waiting task was cancelled. A
  // cancellation that came while the task was not waiting, or raced a wake,
  // still counts: an aborted task must not go on.
  rt::awaitable<bool> wait(std::optional<Instant> deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (co_await cancelled()) co_return false;
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    bool woken = false;
    if (!deadline || *deadline == Instant::max()) {
      auto [ec] = co_await ch_.async_receive(token);
      woken = !ec;
    } else {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
      auto r = co_await (ch_.async_receive(token) || timer.async_wait(token));
      woken = r.index() == 0 && !std::get<0>(std::get<0>(r));
    }
    if (woken && co_await cancelled()) co_return false;
    co_return woken;
  }

  // Whether the running task has been asked to stop.
  static rt::awaitable<bool> cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

inline rt::awaitable<std::shared_ptr<Wake>> make_wake() {
  co_return std::make_shared<Wake>(co_await boost::asio::this_coro::executor);
}

// A list of waiting tasks under the owner's lock.
class WaitList {
 public:
  void add(std::shared_ptr<Wake> w) { waiters_.push_back(std::move(w)); }
  void remove(const Wake* w) {
    std::erase_if(waiters_, [w](const auto& p) { return p.get() == w; });
  }
  void notify_all() {
    for (auto& w : waiters_) w->notify();
    waiters_.clear();
  }

 private:
  std::vector<std::shared_ptr<Wake>> waiters_;
};

// Something a task can wait to become ready: a queue with a message (or
// closed), a task set with a finished task.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Registers `w` unless ready already; true when ready.
  virtual bool ready_or_register(const std::shared_ptr<Wake>& w) = 0;
  virtual void unregister(const Wake* w) = 0;
};

// Waits until one of `sources` is ready, or the deadline. False on the
// deadline or on cancellation. Readiness is only a hint to look again: the
// caller takes what it wants with the sources' non-waiting calls.
inline rt::awaitable<bool> wait_ready(std::vector<Waitable*> sources, std::optional<Instant> deadline = {}) {
  auto wake = co_await make_wake();
  bool ready = false;
  for (auto* s : sources)
    if (s->ready_or_register(wake)) ready = true;
  if (!ready) ready = co_await wake->wait(deadline);
  for (auto* s : sources) s->unregister(wake.get());
  co_return ready;
}

enum class SendResult { Sent, Closed, TimedOut };

template <class T>
struct QueueState {
  explicit QueueState(std::uint64_t cap)
      : capacity(cap > std::uint64_t(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(cap)) {}
  std::mutex mutex;
  std::deque<T> items;  // grows on demand: the capacity is only a bound
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver = true;
  WaitList readers, writers;
};

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  QueueSender(const QueueSender& o) : QueueSender(o.s_) {}
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Drops this sender; the last one closes the queue for its receiver.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->readers.notify_all();
    }
    // After the unlock: the last reference frees the mutex with the state.
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  // Never waits.
  SendResult try_send(T& value) {
    if (!s_) return SendResult::Closed;
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver) return SendResult::Closed;
    if (s_->items.size() >= s_->capacity) return SendResult::TimedOut;
    s_->items.push_back(std::move(value));
    s_->readers.notify_all();
    return SendResult::Sent;
  }

  // Waits for room until the deadline (none: for ever). Room is tried before
  // the deadline is looked at, so a past deadline still sends into room. The
  // value is dropped unless sent; a cancelled wait counts as timed out.
  rt::awaitable<SendResult> send(T value, std::optional<Instant> deadline = {}) {
    if (const auto r = try_send(value); r != SendResult::TimedOut) co_return r;
    auto wake = co_await make_wake();
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        s_->writers.remove(wake.get());
        if (!s_->receiver) co_return SendResult::Closed;
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(value));
          s_->readers.notify_all();
          co_return SendResult::Sent;
        }
        s_->writers.add(wake);
      }
      const bool woken = co_await wake->wait(deadline);
      if (!woken) {
        std::lock_guard lock(s_->mutex);
        s_->writers.remove(wake.get());
        co_return s_->receiver ? SendResult::TimedOut : SendResult::Closed;
      }
    }
  }

  // True when the receiver is gone.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver;
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class QueueReceiver final : public Waitable {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueReceiver() override { reset(); }

  // Drops the receiver: senders see the queue closed; queued messages go.
  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->receiver = false;
      dropped.swap(s_->items);
      s_->writers.notify_all();
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  enum class Polled { Value, Empty, Closed };
  // Never waits: Closed once every sender is gone and nothing is left.
  Polled try_receive(std::optional<T>& out) {
    if (!s_) return Polled::Closed;
    std::lock_guard lock(s_->mutex);
    if (!s_->items.empty()) {
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      s_->writers.notify_all();
      return Polled::Value;
    }
    return s_->senders == 0 ? Polled::Closed : Polled::Empty;
  }

  // The next message; nullopt once closed and empty, or when cancelled
  // (then nothing was taken).
  rt::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      const auto polled = try_receive(out);
      if (polled == Polled::Value) co_return out;
      if (polled == Polled::Closed) co_return std::nullopt;
      std::vector<Waitable*> sources{this};  // named: GCC 12 and braced lists in co_await
      const bool ready = co_await wait_ready(std::move(sources));
      if (!ready) co_return std::nullopt;
    }
  }

  // Puts a message taken from this queue back at its front, for the next
  // receive: one whose taker could not hand it on. The capacity does not
  // apply (its room was taken when it left).
  void give_back(T value) {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->items.push_front(std::move(value));
    s_->readers.notify_all();
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }

  bool ready_or_register(const std::shared_ptr<Wake>& w) override {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    if (!s_->items.empty() || s_->senders == 0) return true;
    s_->readers.add(w);
    return false;
  }
  void unregister(const Wake* w) override {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->readers.remove(w);
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

// A queue of `capacity` messages (nothing reserved up front).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::uint64_t capacity) {
  auto s = std::make_shared<QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace cloud::agent
