#pragma once
// A bounded set of concurrent operations of one push: each is spawned on the
// runtime and owns what it needs; results are taken as they complete. When
// the set goes away, whatever still runs is cancelled and its result dropped.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/client_error.h"
#include "foundation/runtime/channel.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

template <class T>
class InFlight {
 public:
  explicit InFlight(std::size_t limit)
      : limit_(limit), done_(std::make_shared<rt::Channel<Result<T>>>(limit)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    for (auto& h : handles_) h.cancel();
  }

  std::size_t limit() const { return limit_; }
  std::size_t running() const { return running_; }
  bool full() const { return running_ >= limit_; }

  // Callers keep running() below limit(): every task sends exactly once, so
  // the channel never fills.
  void start(rt::awaitable<Result<T>> task) {
    rt::CancelHandle handle;
    handles_.push_back(handle);
    ++running_;
    rt::spawn(
        std::move(task),
        [done = done_](std::expected<Result<T>, rt::TaskError> r) {
          if (r) {
            done->try_send(std::move(*r));
          } else {
            done->try_send(std::unexpected(ClientError::client(
                r.error().kind == rt::TaskError::Kind::Cancelled ? "upload task cancelled"
                                                                 : "upload task failed: " + r.error().text)));
          }
        },
        handle);
  }

  // The result of the next operation to finish.
  rt::awaitable<Result<T>> next() {
    auto r = co_await done_->receive();
    --running_;
    if (!r) co_return std::unexpected(ClientError::client("upload task lost"));
    co_return std::move(*r);
  }

 private:
  std::size_t limit_;
  std::size_t running_ = 0;
  std::shared_ptr<rt::Channel<Result<T>>> done_;
  std::vector<rt::CancelHandle> handles_;
};

}  // namespace cloud::sdk
