// Live results in a heartbeat answer: a watched function call's outcome and
// a request-state operation's result, each with its payload in its own object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "foundation/json/record.h"
#include "wire/blob.h"
#include "wire/failure_reason.h"
#include "wire/wire_rules.h"

namespace cloud::agent {

struct LiveCallSucceeded {
  // Stays base64 text: a plain string field is not decoded or checked here, unlike the Bytes type
  // of wire_rules.h.
  std::string output_base64;
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  // The initializer supplies the value for an absent key, which is why the field can be marked
  // defaulted() below.
  std::string content_type = default_content_type();
  bool operator==(const LiveCallSucceeded&) const = default;
};
struct LiveCallFailed {
  FunctionFailureReason reason = FunctionFailureReason::InternalError;
  bool operator==(const LiveCallFailed&) const = default;
};
// Has no fields: being the active alternative is the whole message, and the type keeps a timeout
// distinct from a failure with a reason.
struct LiveCallTimedOut {
  bool operator==(const LiveCallTimedOut&) const = default;
};
using AgentFunctionCallResultPayload =
    std::variant<LiveCallSucceeded, LiveCallFailed, LiveCallTimedOut>;

// The watcher, attempt and fence token stand in the same JSON object as the payload's keys, though
// the payload is a separate member here.
struct AgentFunctionCallResult {
  std::string watcher_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentFunctionCallResultPayload payload;
  bool operator==(const AgentFunctionCallResult&) const = default;
};

struct LiveStateGet {
  std::optional<std::string> value_base64;  // none: no value; "" is an empty value
  bool operator==(const LiveStateGet&) const = default;
};
struct LiveStateSet {
  bool operator==(const LiveStateSet&) const = default;
};
using AgentRequestStateResultPayload = std::variant<LiveStateGet, LiveStateSet>;

// Built like AgentFunctionCallResult, but identified by the operation and not by a watcher.
struct AgentRequestStateResult {
  std::string operation_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentRequestStateResultPayload payload;
  bool operator==(const AgentRequestStateResult&) const = default;
};

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::LiveCallSucceeded> {
  static constexpr std::string_view name = "struct variant AgentFunctionCallResultPayload::Success";
  static constexpr auto fields = std::tuple{
      field<&agent::LiveCallSucceeded::output_base64>("output_base64").defaulted(),
      field<&agent::LiveCallSucceeded::blob>("blob"),
      field<&agent::LiveCallSucceeded::read>("read"),
      field<&agent::LiveCallSucceeded::metadata_base64>("metadata_base64").defaulted(),
      field<&agent::LiveCallSucceeded::content_type>("content_type").defaulted(),
  };
};
template <>
struct Record<agent::LiveCallFailed> {
  static constexpr std::string_view name = "struct variant AgentFunctionCallResultPayload::Failure";
  static constexpr auto fields = std::tuple{
      field<&agent::LiveCallFailed::reason>("reason"),
  };
};
template <>
struct Record<agent::LiveCallTimedOut> {
  static constexpr std::string_view name = "unit variant AgentFunctionCallResultPayload::TimedOut";
  // No keys of its own; the "timed_out" tag alone selects this alternative.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Tagged<agent::AgentFunctionCallResultPayload> {
  static constexpr std::string_view name = "internally tagged enum AgentFunctionCallResultPayload";
  // The tag shares an object with the keys of AgentFunctionCallResult, so it must not equal one of
  // them: read_with_payload would take it for the outer record and the payload would never see it.
  static constexpr std::string_view tag = "outcome";
  // Listed in the order of the variant's alternatives, since position is the only link between a
  // name and its type.
  static constexpr std::array<std::string_view, 3> variants = {"success", "failure", "timed_out"};
};

template <>
struct Record<agent::LiveStateGet> {
  static constexpr std::string_view name = "struct variant AgentRequestStateResultPayload::Get";
  static constexpr auto fields = std::tuple{
      field<&agent::LiveStateGet::value_base64>("value_base64"),
  };
};
template <>
struct Record<agent::LiveStateSet> {
  static constexpr std::string_view name = "unit variant AgentRequestStateResultPayload::Set";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Tagged<agent::AgentRequestStateResultPayload> {
  static constexpr std::string_view name = "internally tagged enum AgentRequestStateResultPayload";
  // Here "result" holds the alternative's name as a string, with the fields beside it; it is not a
  // key with an object below it.
  static constexpr std::string_view tag = "result";
  static constexpr std::array<std::string_view, 2> variants = {"get", "set"};
};

// The record's own keys; the payload shares its object.
template <>
struct Record<agent::AgentFunctionCallResult> {
  static constexpr std::string_view name = "struct AgentFunctionCallResult";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentFunctionCallResult::watcher_id>("watcher_id"),
      field<&agent::AgentFunctionCallResult::attempt_id>("attempt_id"),
      field<&agent::AgentFunctionCallResult::fence_token>("fence_token"),
  };
};
// Replaces the general record reading, which goes by the field list and so would leave the payload
// unfilled. Only reading from text is provided; there is no write.
template <>
struct Codec<agent::AgentFunctionCallResult> {
  static bool read(TextReader& s, agent::AgentFunctionCallResult& v) {
    // For {"watcher_id":"w","outcome":"timed_out","attempt_id":"a","fence_token":7} the three
    // listed keys fill their members, "outcome" is set aside, and after the closing brace the
    // payload becomes LiveCallTimedOut. The order of the keys does not matter, but a repeated
    // outer key fails.
    return agent::read_with_payload<agent::AgentFunctionCallResult,
                                    &agent::AgentFunctionCallResult::payload>(s, v);
  }
};

template <>
struct Record<agent::AgentRequestStateResult> {
  static constexpr std::string_view name = "struct AgentRequestStateResult";
  // The payload member is left out on purpose; a payload key listed here would be consumed before
  // the payload is read.
  static constexpr auto fields = std::tuple{
      field<&agent::AgentRequestStateResult::operation_id>("operation_id"),
      field<&agent::AgentRequestStateResult::attempt_id>("attempt_id"),
      field<&agent::AgentRequestStateResult::fence_token>("fence_token"),
  };
};
template <>
struct Codec<agent::AgentRequestStateResult> {
  static bool read(TextReader& s, agent::AgentRequestStateResult& v) {
    // With "result":"get" and "value_base64":"" set aside, the payload becomes a LiveStateGet
    // holding an empty string, not nullopt. A missing outer key is reported before the payload is
    // looked at.
    return agent::read_with_payload<agent::AgentRequestStateResult,
                                    &agent::AgentRequestStateResult::payload>(s, v);
  }
};

}  // namespace cloud::json
