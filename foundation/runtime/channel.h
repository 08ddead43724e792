// A bounded multi-producer, multi-consumer channel for coroutines on the
// runtime. Kept apart from runtime.h because it pulls in Asio's channel
// machinery; include it only where a channel is used.
#pragma once

#include "foundation/runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace cloud::rt {

template <class T>
class Channel {
 public:
  // capacity 0 makes every send wait for its receiver.
  explicit Channel(std::size_t capacity)
      : ch_(runtime().io().get_executor(), capacity) {}

  // Waits while the channel is full. False when the channel is closed or the
  // waiting coroutine is cancelled; the value is then dropped.
  awaitable<bool> send(T value) {
    try {
      auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(value),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return !ec;
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }

  // Never waits; false when full or closed.
  bool try_send(T value) { return ch_.try_send(boost::system::error_code{}, std::move(value)); }

  // Waits for a value; nullopt once the channel is closed (or the waiting
  // coroutine is cancelled).
  awaitable<std::optional<T>> receive() {
    try {
      auto [ec, value] =
          co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return std::optional<T>(std::move(value));
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;
    }
  }

  // Never waits; nullopt when nothing is queued.
  std::optional<T> try_receive() {
    std::optional<T> out;
    ch_.try_receive([&out](boost::system::error_code ec, T value) {
      if (!ec) out.emplace(std::move(value));
    });
    return out;
  }

  // Wakes every waiter; later sends fail.
  void close() { ch_.close(); }
  bool is_open() const { return ch_.is_open(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace cloud::rt
