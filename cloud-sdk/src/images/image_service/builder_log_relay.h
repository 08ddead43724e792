#pragma once
// The relay between the builder-log followers of an Image Service build and
// its wait: followers offer lines from their own threads, only the wait hands
// them to the build's sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/runtime/runtime.h"
#include "images/build_events.h"

namespace cloud::sdk {

// How long a relayed line may sit before the waiting build hands it on.
inline constexpr std::chrono::milliseconds kBuilderLogRelaySlice{20};

// A bounded queue with a drop counter. Followers offer lines without ever
// waiting (a full queue drops and counts them); only the wait reads it and
// hands the events to the sink, so the sink is never called from two threads.
class BuilderLogRelay {
 public:
  static constexpr std::size_t kCapacity = 256;
  struct State;

  // What a follower holds. Once the relay is gone every event is discarded
  // uncounted.
  class Writer {
   public:
    explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void offer(BuildEvent event) const;
    // Waits for room.
    rt::awaitable<void> send(BuildEvent event) const;

   private:
    std::shared_ptr<State> s_;
  };

  explicit BuilderLogRelay(std::size_t capacity = kCapacity);
  BuilderLogRelay(const BuilderLogRelay&) = delete;
  BuilderLogRelay& operator=(const BuilderLogRelay&) = delete;
  ~BuilderLogRelay();

  Writer writer() const { return Writer(s_); }
  std::optional<BuildEvent> try_take();
  // The drop count, exchanged for 0.
  std::uint64_t take_dropped();

 private:
  std::shared_ptr<State> s_;
};

// Every queued event to the sink without waiting for more, then the drop
// report when something was dropped.
void drain_builder_log_relay(BuilderLogRelay& relay, const BuildProgressSink& sink);

// The drop report alone: "Dropped {n} builder log events ..." when n > 0.
void report_builder_log_drops(BuilderLogRelay& relay, const BuildProgressSink& sink);

// Hands relayed events on as they come until `until`, or until `stop_early`
// (when set) holds.
rt::awaitable<void> relay_builder_logs_until(BuilderLogRelay& relay, const BuildProgressSink& sink,
                                             std::chrono::steady_clock::time_point until,
                                             const std::function<bool()>& stop_early);

}  // namespace cloud::sdk
