/*
 * Numbers events, keeps each with its encoded text, and builds heartbeat bodies by splicing those
 * texts into freshly encoded metadata. An event enters through push, which checks its size;
 * heartbeat_body copies a prefix of the queue and raises the highest carried number; acknowledge
 * removes entries up to that number at most. The same event can therefore travel in several
 * heartbeats until it is acknowledged. The class takes no lock, so calls on one outbox must not
 * overlap.
 */
#include "agent/event_outbox.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace cloud::agent {
namespace {

// Encodes a request with no events set, so its length is what the body costs before the first
// event.
std::string metadata_text(const std::string& incarnation, std::uint32_t slots,
                          const std::vector<AgentActiveAttempt>& active) {
  AgentHeartbeatRequest r;
  r.incarnation = incarnation;
  r.available_slots = slots;
  r.active_attempts = active;
  return serialize_agent_heartbeat_request(r);
}

}  // namespace

std::pair<std::string, std::uint64_t> event_attempt(const AgentEventPayload& p) {
  return std::visit(
      [](const auto& e) -> std::pair<std::string, std::uint64_t> {
        using E = std::remove_cvref_t<decltype(e)>;
        // A Result wraps a variant of its own, so the ids sit one level deeper and need a second
        // visit. The other events carry them directly.
        if constexpr (std::is_same_v<E, event::Result>)
          return std::visit([](const auto& r) { return std::pair{r.attempt_id, r.fence_token}; }, e.result);
        else
          return {e.attempt_id, e.fence_token};
      },
      p);
}

EventOutbox::EventOutbox(std::uint64_t capacity, std::string incarnation)
    : capacity_(capacity), incarnation_(std::move(incarnation)) {
  // The smallest body this agent can send: no attempts, no slots. An event
  // beyond it can never travel; one within it can once attempts are gone.
  const auto meta = metadata_text(incarnation_, 0, {});
  // With 100 bytes of metadata the budget is 2097152 - 100 = 2097052. Metadata at or above the
  // limit gives 0, where a plain subtraction would wrap to a huge budget.
  event_budget_ = meta.size() < kMaxHeartbeatBodyBytes ? kMaxHeartbeatBodyBytes - meta.size() : 0;
}

// A given text must have been encoded under the current next_sequence_, because the payload gets
// that number here. Without a text the event is encoded here.
void EventOutbox::append(AgentEventPayload payload, std::string_view text) {
  Entry e{AgentEvent{next_sequence_, std::move(payload)}, std::string(text)};
  if (e.text.empty()) e.text = encode_agent_event(e.event);
  entries_.push_back(std::move(e));
  // The counter stays at the last number instead of wrapping to 0, and the flag makes push refuse
  // what follows.
  if (next_sequence_ != std::numeric_limits<std::uint64_t>::max()) {
    ++next_sequence_;
  } else {
    numbers_spent_ = true;
  }
}

std::expected<PushOutcome, AgentError> EventOutbox::push(AgentEventPayload payload) {
  if (full()) return std::unexpected(AgentError::message("function-agent event outbox capacity invariant violated"));
  if (numbers_spent_)
    return std::unexpected(AgentError::message("function-agent event sequence exhausted: " +
                                               std::to_string(std::numeric_limits<std::uint64_t>::max()) +
                                               " was the last number"));
  AgentEvent candidate{next_sequence_, std::move(payload)};
  std::string text = encode_agent_event(candidate);
  if (text.size() <= event_budget_) {
    append(std::move(candidate.payload), text);
    return PushOutcome::Queued;
  }
  // An oversized event of these three kinds becomes a failed result of its attempt. Other kinds
  // are dropped and use up no number.
  const bool replaceable = std::holds_alternative<event::Result>(candidate.payload) ||
                           std::holds_alternative<event::FunctionCall>(candidate.payload) ||
                           std::holds_alternative<event::RequestState>(candidate.payload);
  if (!replaceable) return PushOutcome::Dropped;
  auto [attempt_id, fence_token] = event_attempt(candidate.payload);
  // Reuses the candidate's number, which was never queued, so the sequence keeps no gap.
  AgentEvent failure{next_sequence_,
                     event::Result{AttemptFailed{std::move(attempt_id), fence_token,
                                                 FunctionFailureReason::InternalError,
                                                 std::string(kOversizedEventMessage)}}};
  text = encode_agent_event(failure);
  if (text.size() > event_budget_) return PushOutcome::Dropped;  // an id beyond any body
  append(std::move(failure.payload), text);
  return PushOutcome::ReplacedByFailure;
}

bool EventOutbox::acknowledge(std::uint64_t sequence) {
  // An event acknowledged before any body carried it would never reach the
  // service at all.
  const bool overreach = sequence > carried_;
  // With 5 as the highest carried number, an acknowledgement of 9 removes entries up to 5 and
  // leaves 6 onwards queued.
  if (overreach) sequence = carried_;
  while (!entries_.empty() && entries_.front().event.sequence <= sequence) entries_.pop_front();
  // The exchange runs only on an overreach, so an ordinary acknowledgement does not use up the one
  // warning.
  return overreach && !std::exchange(overreach_seen_, true);
}

std::expected<std::string, AgentError> EventOutbox::heartbeat_body(std::uint32_t slots,
                                                                   const std::vector<AgentActiveAttempt>& active,
                                                                   std::uint64_t max_events,
                                                                   std::size_t* event_count) {
  std::string body = metadata_text(incarnation_, slots, active);
  if (body.size() > kMaxHeartbeatBodyBytes)
    return std::unexpected(AgentError::message("function-agent heartbeat metadata contains " +
                                               std::to_string(body.size()) + " bytes; maximum body size is " +
                                               std::to_string(kMaxHeartbeatBodyBytes)));
  std::size_t total = body.size();
  std::size_t taken = 0;
  // The minimum is taken in 64 bits and is at most the queue's length, so the cast loses nothing.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_events, entries_.size()));
  for (; taken < limit; ++taken) {
    // Every event after the first costs one more byte for its comma. With 1000 bytes free and
    // texts of 600, 300 and 200, the sums are 600, 901 and 1102, so two are taken. Stopping at the
    // first misfit keeps the events a prefix, which lets the single number carried_ describe what
    // was sent.
    const std::size_t candidate = total + (taken > 0 ? 1 : 0) + entries_[taken].text.size();
    if (candidate > kMaxHeartbeatBodyBytes) break;
    total = candidate;
  }
  // Active attempts lengthen the metadata, so an event that passed the check in push can still
  // fail to fit now. `max_events` must be at least 1 while events are queued, since 0 ends here
  // too.
  if (!entries_.empty() && taken == 0)
    return std::unexpected(AgentError::message("oldest function-agent event cannot fit in the " +
                                               std::to_string(kMaxHeartbeatBodyBytes) +
                                               "-byte heartbeat body limit"));
  // The metadata ends in `[]}`: the events go between those brackets.
  std::string events;
  events.reserve(total - body.size());
  for (std::size_t i = 0; i < taken; ++i) {
    if (i) events.push_back(',');
    events += entries_[i].text;
  }
  // In a body of 50 bytes the closing bracket is at index 48, so inserting there puts the events
  // inside the array.
  body.insert(body.size() - 2, events);
  // A later body may carry fewer events than an earlier one; the maximum keeps the mark from
  // moving back.
  if (taken > 0) carried_ = std::max(carried_, entries_[taken - 1].event.sequence);
  if (event_count) *event_count = taken;
  return body;
}

bool EventOutbox::holds_call_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                                        std::string_view watcher_id) const {
  // True from the push until the entry is acknowledged. All three fields must match, so an entry
  // under another fence token does not count.
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    const auto* a = std::get_if<event::FunctionCallResultAck>(&e.event.payload);
    return a && a->attempt_id == attempt_id && a->fence_token == fence_token && a->watcher_id == watcher_id;
  });
}

bool EventOutbox::holds_request_state_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                                                 std::string_view operation_id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    const auto* a = std::get_if<event::RequestStateResultAck>(&e.event.payload);
    return a && a->attempt_id == attempt_id && a->fence_token == fence_token && a->operation_id == operation_id;
  });
}

// With concurrency 10, 4 attempts active, 60 of 100 outbox places used and batches of 32, the
// rooms are 6 and 100 - 60 - 32 = 8, so 6 slots are offered. With 65 places used the outbox allows
// only 3.
std::uint32_t available_slots(std::uint32_t max_concurrency, std::size_t active_attempts,
                              std::uint64_t max_outbox_events, std::size_t outbox_length,
                              std::uint64_t max_events_per_heartbeat) {
  // Stops at 0 where unsigned subtraction would wrap, as when more attempts are active than a
  // lowered concurrency allows.
  const auto sat_sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const std::uint32_t concurrency_room =
      active_attempts > std::numeric_limits<std::uint32_t>::max()
          ? 0
          : static_cast<std::uint32_t>(sat_sub(max_concurrency, active_attempts));
  const std::uint64_t outbox_room = sat_sub(sat_sub(max_outbox_events, outbox_length), max_events_per_heartbeat);
  // Tested before the cast, which would turn 2^32 into 0. A room that large cannot be the smaller
  // of the two.
  if (outbox_room > std::numeric_limits<std::uint32_t>::max()) return concurrency_room;
  return std::min(concurrency_room, static_cast<std::uint32_t>(outbox_room));
}

}  // namespace cloud::agent
