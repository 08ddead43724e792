/*
 * Tests the queue that holds agent events until they are acknowledged, and the slot count derived
 * from how full it is. A push gives an event the next sequence number, heartbeat_body writes the
 * oldest events that fit a count and a byte limit and remembers the highest number it carried, and
 * acknowledge removes events up to a number, but not past that mark. A test that wants events
 * removed therefore has to build a body first. Some bodies are compared with literal JSON, others
 * with the real serializer's output for the expected events.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/event_outbox.h"

using namespace cloud::agent;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Attempt "a" and fence token 7 are fixed, so the message alone sets the event's size; the
// byte-limit tests count on that.
event::Progress progress(std::string message = "m") { return event::Progress{"a", 7, std::move(message)}; }

// The body the wire writer gives for the events the outbox chose.
std::string expected_body(const EventOutbox& box, std::size_t count, std::string incarnation = "inc",
                          std::uint32_t slots = 2, std::vector<AgentActiveAttempt> active = {}) {
  // Needs count to be at most box.size(), and must run before those events are acknowledged,
  // because at(0) is whatever event is oldest now.
  AgentHeartbeatRequest r{std::move(incarnation), slots, std::move(active), {}};
  for (std::size_t i = 0; i < count; ++i) r.events.push_back(box.at(i));
  return serialize_agent_heartbeat_request(r);
}

}  // namespace

TEST(EventOutbox, NumbersEventsAndTrimsByAcknowledgement) {
  EventOutbox box(10, "inc");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(box.push(progress()), PushOutcome::Queued);
  EXPECT_EQ(box.at(0).sequence, 1u);
  EXPECT_EQ(box.at(3).sequence, 4u);
  // Carries events 1 to 4, which is what allows the acknowledgements below to remove them.
  ASSERT_TRUE(box.heartbeat_body(2, {}, 256));
  // Numbering starts at 1, so 0 acknowledges nothing.
  EXPECT_FALSE(box.acknowledge(0));
  EXPECT_EQ(box.size(), 4u);
  EXPECT_FALSE(box.acknowledge(2));
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box.at(0).sequence, 3u);
  EXPECT_FALSE(box.acknowledge(4));
  EXPECT_EQ(box.size(), 0u);
  // Emptying the queue does not restart the numbering.
  EXPECT_EQ(box.next_sequence(), 5u);
}

TEST(EventOutbox, AcknowledgementsStopAtTheHighestSequenceCarried) {
  struct Case {
    std::string name;
    std::uint64_t first;    // the registration's next sequence
    std::uint64_t carried;  // events the heartbeat body took, of three
    std::uint64_t acknowledged;
    std::size_t left;
    bool first_overreach;
  };
  // In "far past" the numbers start at 1 and two events are carried, so the mark is 1 - 1 + 2 = 2:
  // the huge acknowledgement is cut to 2, event 3 stays, and the overreach is reported. With a
  // first number of 10 and nothing carried the mark is 9, so 9 is accepted quietly and 10
  // overreaches.
  const std::vector<Case> cases = {
      {"one past the carried one", 1, 1, 2, 2, true},
      {"far past", 1, 2, kU64Max, 1, true},
      {"nothing carried yet", 1, 0, 1, 3, true},
      {"what was carried", 1, 2, 2, 1, false},
      {"before this agent's first sequence", 10, 0, 9, 3, false},
      {"past it", 10, 0, 10, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own box, since the overreach is reported once per box.
    EventOutbox box(10, "inc");
    box.set_next_sequence(c.first);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.push(progress()));
    if (c.carried > 0) ASSERT_TRUE(box.heartbeat_body(2, {}, c.carried));
    EXPECT_EQ(box.carried(), c.first - 1 + c.carried);
    EXPECT_EQ(box.acknowledge(c.acknowledged), c.first_overreach);
    EXPECT_EQ(box.size(), c.left);
    // Reported once, however often it happens.
    EXPECT_FALSE(box.acknowledge(c.acknowledged));
    EXPECT_EQ(box.size(), c.left);
  }
}

TEST(EventOutbox, TheLastSequenceIsGivenOnceAndAPushPastItIsRefused) {
  EventOutbox box(10, "inc");
  // Leaves exactly two numbers to give out. The third push has to fail instead of wrapping round
  // to 0.
  box.set_next_sequence(kU64Max - 1);
  ASSERT_TRUE(box.push(progress("first")));
  ASSERT_TRUE(box.push(progress("second")));
  EXPECT_EQ(box.at(0).sequence, kU64Max - 1);
  EXPECT_EQ(box.at(1).sequence, kU64Max);
  auto third = box.push(progress("third"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(),
            "function-agent event sequence exhausted: 18446744073709551615 was the last number");
  ASSERT_EQ(box.size(), 2u);
  // The first one's acknowledgement leaves the unsent second in place.
  ASSERT_TRUE(box.heartbeat_body(2, {}, 1));
  EXPECT_FALSE(box.acknowledge(kU64Max - 1));
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box.at(0).sequence, kU64Max);
  // There is room again after the acknowledgement, so this refusal comes from the spent numbers
  // and not from the capacity.
  EXPECT_FALSE(box.push(progress("fourth")));
  EXPECT_EQ(box.size(), 1u);
}

TEST(EventOutbox, FullOutboxRefusesAndKeepsItsEvents) {
  EventOutbox box(2, "inc");
  ASSERT_TRUE(box.push(progress()));
  ASSERT_TRUE(box.push(progress()));
  auto r = box.push(progress());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "function-agent event outbox capacity invariant violated");
  EXPECT_EQ(box.size(), 2u);
  // The refused push used up no number: two events took 1 and 2, and 3 is still next.
  EXPECT_EQ(box.next_sequence(), 3u);
}

TEST(EventOutbox, CapacityNearTwoToTheSixtyFourCostsNothing) {
  // The capacity is a bound to compare with, not an amount to reserve; reserving space for this
  // many events would fail.
  EventOutbox box(kU64Max, "inc");
  EXPECT_FALSE(box.full());
  ASSERT_TRUE(box.push(progress()));
  EXPECT_EQ(box.size(), 1u);
}

TEST(EventOutbox, EmptyOutboxGivesTheMetadataAlone) {
  EventOutbox box(10, "inc");
  // Starts at 9 so that the 0 expected below proves the count is written even when no event is
  // taken.
  std::size_t n = 9;
  EXPECT_EQ(*box.heartbeat_body(2, {{"x", 1}}, 256, &n),
            R"({"incarnation":"inc","available_slots":2,"active_attempts":[{"attempt_id":"x","fence_token":1}],"events":[]})");
  EXPECT_EQ(n, 0u);
}

TEST(EventOutbox, BatchIsAPrefixWithinTheEventCount) {
  EventOutbox box(400, "inc");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(box.push(progress()));
  std::size_t n = 0;
  auto body = box.heartbeat_body(2, {}, 256, &n);
  ASSERT_TRUE(body);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(*body, expected_body(box, 256));
  // Accepted in full because the body just built carried 1 to 256; the remaining 300 - 256 = 44
  // events then make up the next body.
  box.acknowledge(256);
  body = box.heartbeat_body(2, {}, 256, &n);
  EXPECT_EQ(n, 44u);
  EXPECT_EQ(*body, expected_body(box, 44));
  EXPECT_EQ(box.size(), 44u);  // choosing does not take
}

TEST(EventOutbox, BodyLimitEdge) {
  // Metadata of `inc` with slots 2 and no attempts, and one progress event
  // as large as the rest of the body allows.
  const std::string meta = R"({"incarnation":"inc","available_slots":2,"active_attempts":[],"events":[]})";
  const std::string shell = R"({"sequence":1,"type":"progress","attempt_id":"a","fence_token":7,"message":""})";
  // The message length that makes meta, one event and its text come to exactly the limit. The
  // letters used need no escaping, and sequences 1 and 2 both have one digit, so shell has the
  // right size for the second event too.
  const std::size_t room = kMaxHeartbeatBodyBytes - meta.size() - shell.size();

  {  // exactly full
    EventOutbox box(10, "inc");
    ASSERT_EQ(box.push(progress(std::string(room, 'x'))), PushOutcome::Queued);
    std::size_t n = 0;
    auto body = box.heartbeat_body(2, {}, 256, &n);
    ASSERT_TRUE(body);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(body->size(), kMaxHeartbeatBodyBytes);
  }
  {  // the second one byte over: only the first goes, though a later one fits
    EventOutbox box(10, "inc");
    const std::size_t first = room / 2;
    ASSERT_TRUE(box.push(progress(std::string(first, 'x'))));
    // Two events share the body when the second message is room - first - shell.size() - 1 long,
    // the 1 being the comma between them. The extra + 1 goes a single byte over.
    ASSERT_TRUE(box.push(progress(std::string(room - first - shell.size() - 1 + 1, 'y'))));
    // This one would fit in the space left, but taking it would break the prefix: acknowledging 3
    // would then also remove event 2, which was never sent.
    ASSERT_TRUE(box.push(progress()));
    std::size_t n = 0;
    auto body = box.heartbeat_body(2, {}, 256, &n);
    ASSERT_TRUE(body);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(*body, expected_body(box, 1));
  }
  {  // the same pair one byte shorter: both fit, exactly
    EventOutbox box(10, "inc");
    const std::size_t first = room / 2;
    ASSERT_TRUE(box.push(progress(std::string(first, 'x'))));
    ASSERT_TRUE(box.push(progress(std::string(room - first - shell.size() - 1, 'y'))));
    std::size_t n = 0;
    auto body = box.heartbeat_body(2, {}, 256, &n);
    ASSERT_TRUE(body);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(body->size(), kMaxHeartbeatBodyBytes);
    EXPECT_EQ(*body, expected_body(box, 2));
  }
}

TEST(EventOutbox, MetadataAtAndOverTheLimit) {
  const std::string base = R"({"incarnation":"","available_slots":0,"active_attempts":[],"events":[]})";
  // The incarnation pads the metadata to exactly the limit while the slot count has one digit.
  // Asking for 10 slots below adds a second digit and so one byte too many.
  EventOutbox box(10, std::string(kMaxHeartbeatBodyBytes - base.size(), 'i'));
  auto body = box.heartbeat_body(0, {}, 256);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), kMaxHeartbeatBodyBytes);

  auto over = box.heartbeat_body(10, {}, 256);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "function-agent heartbeat metadata contains " +
                                     std::to_string(kMaxHeartbeatBodyBytes + 1) +
                                     " bytes; maximum body size is 2097152");
}

TEST(EventOutbox, OldestEventThatCannotFitIsNamed) {
  // Fits an empty heartbeat, but not behind this many active attempts.
  EventOutbox box(10, "inc");
  // The metadata and the event's own fields take 152 bytes, so 48 remain and the push accepts it.
  // Twenty attempts of 40 bytes with 19 commas need 819. The body then fails with an error, and
  // the event stays queued.
  ASSERT_EQ(box.push(progress(std::string(kMaxHeartbeatBodyBytes - 200, 'x'))), PushOutcome::Queued);
  std::vector<AgentActiveAttempt> active(20, AgentActiveAttempt{"attempt", 1});
  auto r = box.heartbeat_body(2, active, 256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "oldest function-agent event cannot fit in the 2097152-byte heartbeat body limit");
  EXPECT_EQ(box.size(), 1u);
}

TEST(EventOutbox, EventThatCanNeverTravelIsReplacedWhenPushed) {
  const std::string huge(kMaxHeartbeatBodyBytes, 'x');
  EventOutbox box(10, "inc");
  // An oversized progress event vanishes without taking a number, whereas the result and the call
  // below are each replaced by a failure for the same attempt and fence token.
  EXPECT_EQ(box.push(progress(huge)), PushOutcome::Dropped);
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.next_sequence(), 1u);

  const AgentEventPayload oversized[] = {
      event::Result{AttemptFailed{"a", 7, FunctionFailureReason::FunctionError, huge}},
      event::FunctionCall{"a", 7, 1, "w", GraphUpdates{{}, huge}, std::nullopt},
  };
  for (const auto& p : oversized) ASSERT_EQ(box.push(p), PushOutcome::ReplacedByFailure);
  ASSERT_TRUE(box.push(progress()));
  ASSERT_EQ(box.size(), 3u);
  // The original FunctionError reason and the call's details are gone; both replacements are this
  // same small InternalError payload.
  const AgentEventPayload want =
      event::Result{AttemptFailed{"a", 7, FunctionFailureReason::InternalError,
                                  "function-agent event exceeds the heartbeat body limit"}};
  EXPECT_EQ(box.at(0).payload, want);
  EXPECT_EQ(box.at(1).payload, want);
  // Nothing behind them is held up.
  std::size_t n = 0;
  ASSERT_TRUE(box.heartbeat_body(2, {}, 256, &n));
  EXPECT_EQ(n, 3u);
}

TEST(EventOutbox, FindsQueuedAcknowledgements) {
  EventOutbox box(10, "inc");
  ASSERT_TRUE(box.push(event::FunctionCallResultAck{"a", 7, "w"}));
  ASSERT_TRUE(box.push(event::RequestStateResultAck{"a", 7, "op"}));
  EXPECT_TRUE(box.holds_call_result_ack("a", 7, "w"));
  EXPECT_FALSE(box.holds_call_result_ack("a", 8, "w"));
  // "op" is queued, but as the other kind of acknowledgement, so a lookup has to match the kind as
  // well as the attempt, fence token and id.
  EXPECT_FALSE(box.holds_call_result_ack("a", 7, "op"));
  EXPECT_TRUE(box.holds_request_state_result_ack("a", 7, "op"));
  EXPECT_FALSE(box.holds_request_state_result_ack("b", 7, "op"));
}

TEST(AvailableSlots, KeepsABatchInReserveAndTheGrantedConcurrency) {
  struct Case {
    std::uint32_t concurrency;
    std::size_t active, outbox;
    std::uint64_t max_outbox, batch;
    std::uint32_t want;
  };
  // The wanted value is the smaller of concurrency - active and max_outbox - batch - outbox, with
  // 0 as the floor. With 4096 - 256 = 3840, 3830 queued leaves room for 10 and the two free places
  // decide, 3839 leaves 1, and 3840 leaves 0. Rows with 5000 queued or 5 active of 4 would go
  // negative and must give 0, not a wrapped unsigned number.
  const Case cases[] = {
      {4, 2, 3830, 4096, 256, 2},
      {4, 2, 3839, 4096, 256, 1},
      {4, 2, 3840, 4096, 256, 0},
      {4, 2, 5000, 4096, 256, 0},
      {4, 5, 0, 4096, 256, 0},
      {7, 0, 0, kU64Max, 256, 7},  // outbox room beyond 32 bits
      {0, 0, 0, 4096, 256, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(available_slots(c.concurrency, c.active, c.max_outbox, c.outbox, c.batch), c.want)
        << c.outbox << " queued";
}
