// The runner's messages to the agent, read straight from the text that
// submit_output receives. The agent never writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/record.h"
#include "wire/call_results.h"
#include "wire/failure_reason.h"
#include "wire/sdk_calls.h"

namespace cloud::agent {

// The runner's answer given inline. The base64 fields stay as text, so bad base64 is not noticed
// when the message is read.
struct SdkValueResult {
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;
  bool operator==(const SdkValueResult&) const = default;
};
// The answer is the output of another call, named by its id, so no bytes travel in this message.
struct SdkCallGraphResult {
  std::string output_function_call_id;
  bool operator==(const SdkCallGraphResult&) const = default;
};
using SdkSuccessResult = std::variant<SdkValueResult, SdkCallGraphResult>;

namespace sdk {
// The one message without an attempt_id. It is also the first alternative of SdkOutput, so a
// default-constructed SdkOutput already holds it and must not be mistaken for a message received.
struct Initialized {
  bool operator==(const Initialized&) const = default;
};
// Has the same shape as Resume; only the message's tag tells the two apart.
struct Suspend {
  std::string attempt_id;
  bool operator==(const Suspend&) const = default;
};
struct Resume {
  std::string attempt_id;
  bool operator==(const Resume&) const = default;
};
struct Progress {
  std::string attempt_id;
  std::string message;
  bool operator==(const Progress&) const = default;
};
// Carries any number of calls for one attempt, in the order received; an empty list is not ruled
// out by the type.
struct CallBatch {
  std::string attempt_id;
  std::vector<SdkFunctionCall> calls;
  bool operator==(const CallBatch&) const = default;
};
struct Watch {
  std::string attempt_id;
  std::string function_call_id;
  // Absent and 0 are distinct: nullopt means that the runner named no timeout.
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const Watch&) const = default;
};
// The operation_id is a key of its own beside the nested operation, and AgentRequestStateResult
// carries a field of the same name.
struct RequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;
  bool operator==(const RequestState&) const = default;
};
// The result is either an inline value or a reference to another call's output, so a consumer has
// to handle both alternatives.
struct Success {
  std::string attempt_id;
  SdkSuccessResult result;
  bool operator==(const Success&) const = default;
};
struct Failure {
  std::string attempt_id;
  // Only a definite starting value: "reason" is not marked defaulted() in the Record below.
  FunctionFailureReason reason = FunctionFailureReason::InternalError;
  // Optional, so a failure that sends no message stays distinct from one that sends an empty text.
  std::optional<std::string> message;
  bool operator==(const Failure&) const = default;
};
}  // namespace sdk

using SdkOutput = std::variant<sdk::Initialized, sdk::Suspend, sdk::Resume, sdk::Progress,
                               sdk::CallBatch, sdk::Watch, sdk::RequestState, sdk::Success,
                               sdk::Failure>;

// One submitted message; the error is the whole text, with its position where
// the failure was met while the text was scanned.
std::expected<SdkOutput, std::string> deserialize_sdk_output(std::string_view text);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::SdkValueResult> {
  static constexpr std::string_view name = "struct variant SdkSuccessResult::Value";
  static constexpr Unknown unknown = Unknown::Refuse;
  // The content type has no default here, unlike LiveCallSucceeded, where an absent one becomes
  // the default type.
  static constexpr auto fields = std::tuple{
      field<&agent::SdkValueResult::output_base64>("output_base64"),
      field<&agent::SdkValueResult::metadata_base64>("metadata_base64").defaulted(),
      field<&agent::SdkValueResult::content_type>("content_type"),
  };
};
template <>
struct Record<agent::SdkCallGraphResult> {
  static constexpr std::string_view name = "struct variant SdkSuccessResult::CallGraph";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::SdkCallGraphResult::output_function_call_id>("output_function_call_id"),
  };
};
template <>
struct Tagged<agent::SdkSuccessResult> {
  static constexpr std::string_view name = "internally tagged enum SdkSuccessResult";
  static constexpr std::string_view tag = "type";
  // Index 0 is SdkValueResult and index 1 is SdkCallGraphResult; the order has to follow the
  // variant.
  static constexpr std::array<std::string_view, 2> variants = {"value", "call_graph"};
};

// Takes no keys: whatever else the message carries is dropped unread.
template <>
struct Record<agent::sdk::Initialized> {
  static constexpr std::string_view name = "unit variant SdkOutput::Initialized";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<agent::sdk::Suspend> {
  static constexpr std::string_view name = "struct variant SdkOutput::Suspend";
  // Refusing unknown keys makes a misspelt or newly added key fail the whole message instead of
  // being dropped, so a new field has to be listed here before a runner sends it.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{field<&agent::sdk::Suspend::attempt_id>("attempt_id")};
};
template <>
struct Record<agent::sdk::Resume> {
  static constexpr std::string_view name = "struct variant SdkOutput::Resume";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{field<&agent::sdk::Resume::attempt_id>("attempt_id")};
};
template <>
struct Record<agent::sdk::Progress> {
  static constexpr std::string_view name = "struct variant SdkOutput::Progress";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::sdk::Progress::attempt_id>("attempt_id"),
      field<&agent::sdk::Progress::message>("message"),
  };
};
template <>
struct Record<agent::sdk::CallBatch> {
  static constexpr std::string_view name = "struct variant SdkOutput::CallBatch";
  static constexpr Unknown unknown = Unknown::Refuse;
  // Each element of "calls" is read through the SdkFunctionCall record, which refuses unknown keys
  // too, so one bad call fails the whole batch.
  static constexpr auto fields = std::tuple{
      field<&agent::sdk::CallBatch::attempt_id>("attempt_id"),
      field<&agent::sdk::CallBatch::calls>("calls"),
  };
};
template <>
struct Record<agent::sdk::Watch> {
  static constexpr std::string_view name = "struct variant SdkOutput::Watch";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::sdk::Watch::attempt_id>("attempt_id"),
      field<&agent::sdk::Watch::function_call_id>("function_call_id"),
      field<&agent::sdk::Watch::timeout_ms>("timeout_ms"),
  };
};
template <>
struct Record<agent::sdk::RequestState> {
  static constexpr std::string_view name = "struct variant SdkOutput::RequestState";
  static constexpr Unknown unknown = Unknown::Refuse;
  // The operation is nested under its own key, which keeps its keys apart from those of the
  // message.
  static constexpr auto fields = std::tuple{
      field<&agent::sdk::RequestState::attempt_id>("attempt_id"),
      field<&agent::sdk::RequestState::operation_id>("operation_id"),
      field<&agent::sdk::RequestState::operation>("operation"),
  };
};
template <>
struct Record<agent::sdk::Success> {
  static constexpr std::string_view name = "struct variant SdkOutput::Success";
  static constexpr Unknown unknown = Unknown::Refuse;
  // Nesting the result lets both levels use a "type" tag:
  // {"type":"success","attempt_id":"a","result":{"type":"call_graph","output_function_call_id":"f"}}
  // gives a Success that holds an SdkCallGraphResult.
  static constexpr auto fields = std::tuple{
      field<&agent::sdk::Success::attempt_id>("attempt_id"),
      field<&agent::sdk::Success::result>("result"),
  };
};
template <>
struct Record<agent::sdk::Failure> {
  static constexpr std::string_view name = "struct variant SdkOutput::Failure";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::sdk::Failure::attempt_id>("attempt_id"),
      field<&agent::sdk::Failure::reason>("reason"),
      field<&agent::sdk::Failure::message>("message"),
  };
};
template <>
struct Tagged<agent::SdkOutput> {
  static constexpr std::string_view name = "internally tagged enum SdkOutput";
  static constexpr std::string_view tag = "type";
  // The nine names follow the nine alternatives of SdkOutput by position, for example index 4,
  // "call_batch", for sdk::CallBatch. Swapping "suspend" and "resume" would still compile and read
  // without an error, because their fields are alike. Too few names would compile as well and
  // leave empty ones at the end, so extend the variant, this list and its size together.
  static constexpr std::array<std::string_view, 9> variants = {
      "initialized", "suspend", "resume",        "progress", "call_batch",
      "watch",       "request_state", "success", "failure"};
};

}  // namespace cloud::json
