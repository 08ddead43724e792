// The agent's event outbox: events numbered in push order, kept until a
// heartbeat answer acknowledges them, and the heartbeat body that carries
// the oldest of them within the body limit.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "agent_error.h"
#include "wire/heartbeat.h"

namespace cloud::agent {

// Largest heartbeat request body the Function Service takes.
inline constexpr std::size_t kMaxHeartbeatBodyBytes = 2097152;

inline constexpr std::string_view kOversizedEventMessage =
    "function-agent event exceeds the heartbeat body limit";

enum class PushOutcome {
  Queued,
  // An event that could never travel: a result failure of its attempt took
  // its place, and the caller drops the attempt's record.
  ReplacedByFailure,
  // An oversized progress event, dropped: the caller logs it.
  Dropped,
};

class EventOutbox {
 public:
  // Nothing is reserved: the capacity is only a bound.
  EventOutbox(std::uint64_t capacity, std::string incarnation);

  // Appends under the next sequence number. The last number, 2^64-1, is
  // given once: a push past it is an error and nothing changes, since two
  // events under one number would let one acknowledgement drop both. An
  // event too large for any heartbeat of this agent is replaced or dropped
  // here so that it can never block the events behind it. A full outbox is
  // a broken invariant of the caller: an error, and nothing changes.
  std::expected<PushOutcome, AgentError> push(AgentEventPayload payload);

  // Removes the front entries numbered up to `sequence`, but never one that
  // no heartbeat body carried yet: the acknowledgement is clamped to the
  // highest sequence carried. True the first time it had to be clamped (the
  // caller warns once).
  bool acknowledge(std::uint64_t sequence);

  // The body for this heartbeat: the metadata with the oldest events that
  // fit in kMaxHeartbeatBodyBytes, at most `max_events`, always a prefix.
  // Its events count as carried; none leaves the outbox.
  std::expected<std::string, AgentError> heartbeat_body(std::uint32_t available_slots,
                                                        const std::vector<AgentActiveAttempt>& active,
                                                        std::uint64_t max_events,
                                                        std::size_t* event_count = nullptr);

  bool holds_call_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                             std::string_view watcher_id) const;
  bool holds_request_state_result_ack(std::string_view attempt_id, std::uint64_t fence_token,
                                      std::string_view operation_id) const;

  std::size_t size() const { return entries_.size(); }
  bool full() const { return entries_.size() >= capacity_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t next_sequence() const { return next_sequence_; }
  // What came before the first sequence is not this agent's to send.
  void set_next_sequence(std::uint64_t sequence) {
    next_sequence_ = sequence;
    carried_ = sequence > 0 ? sequence - 1 : 0;
    numbers_spent_ = false;
  }
  // The highest sequence a heartbeat body has carried.
  std::uint64_t carried() const { return carried_; }
  const AgentEvent& at(std::size_t i) const { return entries_[i].event; }

 private:
  struct Entry {
    AgentEvent event;
    std::string text;  // encoded once, when pushed
  };
  void append(AgentEventPayload payload, std::string_view text_hint = {});

  std::uint64_t capacity_;
  std::string incarnation_;
  std::size_t event_budget_;  // largest event text any body of this agent can carry
  std::uint64_t next_sequence_ = 1;
  std::uint64_t carried_ = 0;
  bool overreach_seen_ = false;
  bool numbers_spent_ = false;  // 2^64-1 was given
  std::deque<Entry> entries_;
};

// The attempt an event belongs to, and the fence token it carries.
std::pair<std::string, std::uint64_t> event_attempt(const AgentEventPayload& p);

// New slots offered to the service: within the granted concurrency, and only
// while the outbox keeps one full heartbeat batch in reserve.
std::uint32_t available_slots(std::uint32_t max_concurrency, std::size_t active_attempts,
                              std::uint64_t max_outbox_events, std::size_t outbox_length,
                              std::uint64_t max_events_per_heartbeat);

}  // namespace cloud::agent
