// The heartbeat body with its outbox events, and the answer's refusals of
// events. The body is only written, the refusal only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/record.h"
#include "wire/call_graph.h"
#include "wire/call_results.h"
#include "wire/failure_reason.h"

namespace cloud::agent {

// A result sent inline. Output and metadata are base64 text already, so the caller encodes them
// first. Unlike in CallSucceeded, content_type has no default value and starts empty, so it must
// be set as well.
struct ValueResult {
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;
  bool operator==(const ValueResult&) const = default;
};
// Stands in for ValueResult when the output was uploaded: write_id takes the place of the bytes,
// while metadata and content type still travel inline.
struct UploadedValueResult {
  std::string write_id;
  std::string metadata_base64;
  std::string content_type;
  bool operator==(const UploadedValueResult&) const = default;
};
// The attempt answers with further work in place of a value.
struct CallGraphResult {
  GraphUpdates updates;
  bool operator==(const CallGraphResult&) const = default;
};
using AgentResultValue = std::variant<ValueResult, UploadedValueResult, CallGraphResult>;

// The id and fence token are those of the assignment being answered. ValueResult is the first
// alternative, so a result left unset looks like a value with empty strings.
struct AttemptSucceeded {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentResultValue result;
  bool operator==(const AttemptSucceeded&) const = default;
};
// Repeats attempt_id and fence_token, because the two outcomes are separate alternatives with no
// common part.
struct AttemptFailed {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  // A reason that nobody sets is reported as internal_error.
  FunctionFailureReason reason = FunctionFailureReason::InternalError;
  std::optional<std::string> message;  // written null when none
  bool operator==(const AttemptFailed&) const = default;
};
using AgentAttemptResult = std::variant<AttemptSucceeded, AttemptFailed>;

namespace event {
// Has no history_sequence, unlike the function-call and request-state events.
struct Progress {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string message;
  bool operator==(const Progress&) const = default;
};
// The one event without attempt_id and fence_token at its own level; code that needs them must
// look inside the chosen outcome.
struct Result {
  AgentAttemptResult result;
  bool operator==(const Result&) const = default;
};
// Reports calls that a running attempt makes. Inside namespace event the plain name FunctionCall
// means this struct, while the graph's own type of that name is reached through updates.
struct FunctionCall {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  // A different number from AgentEvent::sequence: this one belongs to the payload, that one to the
  // event around it.
  std::uint64_t history_sequence = 0;
  std::string watcher_id;
  GraphUpdates updates;
  // None and zero are different values here, so do not use 0 to say that there is no timeout.
  std::optional<std::uint64_t> timeout_ms;  // written null when none
  bool operator==(const FunctionCall&) const = default;
};
// Names the acknowledged result by watcher_id, the same field that event::FunctionCall carries.
struct FunctionCallResultAck {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string watcher_id;
  bool operator==(const FunctionCallResultAck&) const = default;
};
// The operation's own keys ("operation", "key", "value_base64") are written
// into the event object itself.
struct RequestState {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;
  // The matching acknowledgement, RequestStateResultAck, carries this id and not the
  // history_sequence.
  std::string operation_id;
  RequestStateOperation operation;
  bool operator==(const RequestState&) const = default;
};
// The counterpart of FunctionCallResultAck for request state, with operation_id where that one has
// watcher_id.
struct RequestStateResultAck {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string operation_id;
  bool operator==(const RequestStateResultAck&) const = default;
};
}  // namespace event

using AgentEventPayload = std::variant<event::Progress, event::Result, event::FunctionCall,
                                       event::FunctionCallResultAck, event::RequestState,
                                       event::RequestStateResultAck>;

// The payload's alternative decides the "type" that is written, so no separate type field can
// disagree with it. A default-constructed event holds an empty Progress.
struct AgentEvent {
  std::uint64_t sequence = 0;
  AgentEventPayload payload;
  bool operator==(const AgentEvent&) const = default;
};

// Identifies a running attempt by id and token together, so the same id under another token is not
// equal.
struct AgentActiveAttempt {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  bool operator==(const AgentActiveAttempt&) const = default;
};

// One heartbeat: who is sending, how many slots are free, which attempts are running and which
// events are waiting. The lists are written in vector order, so the caller decides the order of
// the events.
struct AgentHeartbeatRequest {
  std::string incarnation;
  std::uint32_t available_slots = 0;
  std::vector<AgentActiveAttempt> active_attempts;
  std::vector<AgentEvent> events;
  bool operator==(const AgentHeartbeatRequest&) const = default;
};

// Points back to an event by its sequence, so the sender must still be able to find the event by
// that number when the answer arrives. The reason is free text and not a FunctionFailureReason.
struct AgentEventRejection {
  std::uint64_t sequence = 0;
  std::string reason;
  bool operator==(const AgentEventRejection&) const = default;
};

// The body's compact text. An event's text does not depend on where it stands:
// alone (encode_agent_event) it is the same bytes as inside "events".
std::string serialize_agent_heartbeat_request(const AgentHeartbeatRequest& request);
// Uses the same codec as the full body, so a change to the event layout changes both.
std::string encode_agent_event(const AgentEvent& event);

}  // namespace cloud::agent

namespace cloud::json {

// No key has an omit rule, so an empty output still appears as an empty string.
template <>
struct Record<agent::ValueResult> {
  static constexpr std::string_view name = "struct variant AgentResultValue::Value";
  static constexpr auto fields = std::tuple{
      field<&agent::ValueResult::output_base64>("output_base64"),
      field<&agent::ValueResult::metadata_base64>("metadata_base64"),
      field<&agent::ValueResult::content_type>("content_type"),
  };
};
// Has no "output_base64" key at all; the tag tells the receiver to look for "write_id" instead.
template <>
struct Record<agent::UploadedValueResult> {
  static constexpr std::string_view name = "struct variant AgentResultValue::UploadedValue";
  static constexpr auto fields = std::tuple{
      field<&agent::UploadedValueResult::write_id>("write_id"),
      field<&agent::UploadedValueResult::metadata_base64>("metadata_base64"),
      field<&agent::UploadedValueResult::content_type>("content_type"),
  };
};
// The graph sits one level down, under "updates", and is written by the records in call_graph.h.
template <>
struct Record<agent::CallGraphResult> {
  static constexpr std::string_view name = "struct variant AgentResultValue::CallGraph";
  static constexpr auto fields = std::tuple{
      field<&agent::CallGraphResult::updates>("updates"),
  };
};
// Names in the order of AgentResultValue's alternatives; index 1 is the uploaded value.
template <>
struct Tagged<agent::AgentResultValue> {
  static constexpr std::string_view name = "internally tagged enum AgentResultValue";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> variants = {"value", "uploaded_value",
                                                               "call_graph"};
};

// The inner "result" is an object with a tag of its own, "type", beside this level's "outcome".
template <>
struct Record<agent::AttemptSucceeded> {
  static constexpr std::string_view name = "struct variant AgentAttemptResult::Success";
  static constexpr auto fields = std::tuple{
      field<&agent::AttemptSucceeded::attempt_id>("attempt_id"),
      field<&agent::AttemptSucceeded::fence_token>("fence_token"),
      field<&agent::AttemptSucceeded::result>("result"),
  };
};
// "message" has no omit rule, which is why a failure without one still shows the key.
template <>
struct Record<agent::AttemptFailed> {
  static constexpr std::string_view name = "struct variant AgentAttemptResult::Failure";
  static constexpr auto fields = std::tuple{
      field<&agent::AttemptFailed::attempt_id>("attempt_id"),
      field<&agent::AttemptFailed::fence_token>("fence_token"),
      field<&agent::AttemptFailed::reason>("reason"),
      field<&agent::AttemptFailed::message>("message"),
  };
};
// Keep the order in step with AgentAttemptResult: success is index 0, failure index 1.
template <>
struct Tagged<agent::AgentAttemptResult> {
  static constexpr std::string_view name = "internally tagged enum AgentAttemptResult";
  static constexpr std::string_view tag = "outcome";
  static constexpr std::array<std::string_view, 2> variants = {"success", "failure"};
};

// The name here is a description; the type that goes into the JSON comes from kTypes in
// heartbeat.cpp.
template <>
struct Record<agent::event::Progress> {
  static constexpr std::string_view name = "struct variant AgentEventPayload::Progress";
  static constexpr auto fields = std::tuple{
      field<&agent::event::Progress::attempt_id>("attempt_id"),
      field<&agent::event::Progress::fence_token>("fence_token"),
      field<&agent::event::Progress::message>("message"),
  };
};
// Nests three levels for a value: the event has "type":"result", its "result" has
// "outcome":"success", and the "result" inside that has "type":"value".
template <>
struct Record<agent::event::Result> {
  static constexpr std::string_view name = "struct variant AgentEventPayload::Result";
  static constexpr auto fields = std::tuple{
      field<&agent::event::Result::result>("result"),
  };
};
// "updates" stays a nested object and is not flattened, in contrast to the operation of a
// request-state event. "timeout_ms" has no omit rule.
template <>
struct Record<agent::event::FunctionCall> {
  static constexpr std::string_view name = "struct variant AgentEventPayload::FunctionCall";
  static constexpr auto fields = std::tuple{
      field<&agent::event::FunctionCall::attempt_id>("attempt_id"),
      field<&agent::event::FunctionCall::fence_token>("fence_token"),
      field<&agent::event::FunctionCall::history_sequence>("history_sequence"),
      field<&agent::event::FunctionCall::watcher_id>("watcher_id"),
      field<&agent::event::FunctionCall::updates>("updates"),
      field<&agent::event::FunctionCall::timeout_ms>("timeout_ms"),
  };
};
// Written flat into the event after "sequence" and "type", as are the other payload records.
template <>
struct Record<agent::event::FunctionCallResultAck> {
  static constexpr std::string_view name = "struct variant AgentEventPayload::FunctionCallResultAck";
  static constexpr auto fields = std::tuple{
      field<&agent::event::FunctionCallResultAck::attempt_id>("attempt_id"),
      field<&agent::event::FunctionCallResultAck::fence_token>("fence_token"),
      field<&agent::event::FunctionCallResultAck::watcher_id>("watcher_id"),
  };
};
// Written by hand: the operation is flattened into the event.
template <>
struct Record<agent::event::RequestState> {
  static constexpr std::string_view name = "struct variant AgentEventPayload::RequestState";
  // The operation is missing from this list because the event codec writes it after these four
  // fields. Listing it here too would write it a second time, as a nested object.
  static constexpr auto fields = std::tuple{
      field<&agent::event::RequestState::attempt_id>("attempt_id"),
      field<&agent::event::RequestState::fence_token>("fence_token"),
      field<&agent::event::RequestState::history_sequence>("history_sequence"),
      field<&agent::event::RequestState::operation_id>("operation_id"),
  };
};
// These keys must not be named "sequence" or "type", since the event codec has already written
// both into the same object; the same holds for each payload record.
template <>
struct Record<agent::event::RequestStateResultAck> {
  static constexpr std::string_view name = "struct variant AgentEventPayload::RequestStateResultAck";
  static constexpr auto fields = std::tuple{
      field<&agent::event::RequestStateResultAck::attempt_id>("attempt_id"),
      field<&agent::event::RequestStateResultAck::fence_token>("fence_token"),
      field<&agent::event::RequestStateResultAck::operation_id>("operation_id"),
  };
};

// "sequence" comes before the tag, and the request-state operation is
// flattened into the event: a writer of its own.
template <>
struct Codec<agent::AgentEvent> {
  // There is no read beside it, as events are sent and not received. A new payload type needs its
  // alternative, its Record and its name in kTypes.
  static void write(Writer& w, const agent::AgentEvent& v);
};

// Both keys are plain, so a zero token is written as 0.
template <>
struct Record<agent::AgentActiveAttempt> {
  static constexpr std::string_view name = "struct AgentActiveAttempt";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentActiveAttempt::attempt_id>("attempt_id"),
      field<&agent::AgentActiveAttempt::fence_token>("fence_token"),
  };
};

// No key is omitted when empty: an idle agent still sends zero slots as 0 and both lists as empty
// lists.
template <>
struct Record<agent::AgentHeartbeatRequest> {
  static constexpr std::string_view name = "struct AgentHeartbeatRequest";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentHeartbeatRequest::incarnation>("incarnation"),
      field<&agent::AgentHeartbeatRequest::available_slots>("available_slots"),
      field<&agent::AgentHeartbeatRequest::active_attempts>("active_attempts"),
      field<&agent::AgentHeartbeatRequest::events>("events"),
  };
};

// Both keys are needed, since a refusal without its sequence could not be matched to an event.
template <>
struct Record<agent::AgentEventRejection> {
  static constexpr std::string_view name = "struct AgentEventRejection";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentEventRejection::sequence>("sequence"),
      field<&agent::AgentEventRejection::reason>("reason"),
  };
};

}  // namespace cloud::json
