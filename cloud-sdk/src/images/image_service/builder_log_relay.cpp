// The builder-log relay: a bounded channel the followers offer to and the
// wait drains.
#include "images/image_service/builder_log_relay.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "foundation/runtime/channel.h"

namespace cloud::sdk {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The relay and its Writers share this through a shared_ptr, so a Writer that outlives the relay
// still finds a valid queue and counter.
struct BuilderLogRelay::State {
  explicit State(std::size_t capacity) : queue(capacity) {}
  rt::Channel<BuildEvent> queue;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> reader_gone{false};
};

BuilderLogRelay::BuilderLogRelay(std::size_t capacity)
    : s_(std::make_shared<State>(capacity)) {}

BuilderLogRelay::~BuilderLogRelay() {
  // The flag goes up before the queue closes, so an offer refused because of the closing is not
  // counted as a drop.
  s_->reader_gone.store(true);
  s_->queue.close();  // wakes a follower waiting to send its warning
}

void BuilderLogRelay::Writer::offer(BuildEvent event) const {
  if (s_->reader_gone.load()) return;
  // A refused event counts as dropped only while the relay exists and the queue is open, which
  // leaves a full queue as the cause.
  if (!s_->queue.try_send(std::move(event)) && !s_->reader_gone.load() && s_->queue.is_open())
    s_->dropped.fetch_add(1);
}

rt::awaitable<void> BuilderLogRelay::Writer::send(BuildEvent event) const {
  if (s_->reader_gone.load()) co_return;
  (void)co_await s_->queue.send(std::move(event));
}

std::optional<BuildEvent> BuilderLogRelay::try_take() { return s_->queue.try_receive(); }

std::uint64_t BuilderLogRelay::take_dropped() { return s_->dropped.exchange(0); }

void report_builder_log_drops(BuilderLogRelay& relay, const BuildProgressSink& sink) {
  if (const std::uint64_t n = relay.take_dropped(); n != 0) {
    emit_build_event(sink, BuildEvent::warning("Dropped " + std::to_string(n) +
                                               " builder log events because the CLI could not "
                                               "keep up."));
  }
}

rt::awaitable<void> relay_builder_logs_until(BuilderLogRelay& relay, const BuildProgressSink& sink,
                                             Clock::time_point until,
                                             const std::function<bool()>& stop_early) {
  for (;;) {
    while (auto event = relay.try_take()) emit_build_event(sink, std::move(*event));
    // Asked after the queue has been emptied, so lines queued before the stop still reach the
    // sink.
    if (stop_early && stop_early()) co_return;
    const auto now = Clock::now();
    if (now >= until) co_return;
    // The shorter of the two waits keeps the sleep from running past `until`: with 5 ms left it
    // asks for 5 ms, not 20.
    if (!co_await rt::sleep(std::min<Clock::duration>(until - now, kBuilderLogRelaySlice))) co_return;
  }
}

void drain_builder_log_relay(BuilderLogRelay& relay, const BuildProgressSink& sink) {
  while (auto event = relay.try_take()) emit_build_event(sink, std::move(*event));
  // Comes after the queued events, so the warning follows the lines that did get through.
  report_builder_log_drops(relay, sink);
}

}  // namespace cloud::sdk
