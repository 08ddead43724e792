// Recorded results as the execution history keeps them: a function call's
// result, a request-state operation and its result.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "foundation/json/record.h"
#include "wire/blob.h"
#include "wire/failure_reason.h"
#include "wire/wire_rules.h"

namespace cloud::agent {

// Holds inline output and, when set, a blob reference. Both can be present in the type, so check
// blob before taking an empty output to mean an empty result.
struct CallSucceeded {
  Bytes output;
  std::optional<BlobReference> blob;
  Bytes metadata;
  std::string content_type = default_content_type();
  bool operator==(const CallSucceeded&) const = default;
};
// Keeps the reason alone; the free-text message of AttemptFailed in heartbeat.h has no place here.
struct CallFailed {
  FunctionFailureReason reason = FunctionFailureReason::InternalError;
  bool operator==(const CallFailed&) const = default;
};
// A timed-out call is its own alternative and not a CallFailed with FunctionTimeout, so code that
// looks for timeouts must handle both forms.
struct CallTimedOut {
  bool operator==(const CallTimedOut&) const = default;
};
using FunctionCallResult = std::variant<CallSucceeded, CallFailed, CallTimedOut>;

// A read of one key; what it found comes back as StateGetResult.
struct StateGet {
  std::string key;
  bool operator==(const StateGet&) const = default;
};
// Since the value is compared as text, two different base64 spellings of the same bytes make the
// operations unequal.
struct StateSet {
  std::string key;
  std::string value_base64;  // kept as text: compared as text, decoded by the runtime
  bool operator==(const StateSet&) const = default;
};
using RequestStateOperation = std::variant<StateGet, StateSet>;

struct StateGetResult {
  std::optional<Bytes> value;  // none: the key holds nothing (unlike an empty value)
  bool operator==(const StateGetResult&) const = default;
};
// Carries no data: that the result is this alternative is the whole answer.
struct StateSetResult {
  bool operator==(const StateSetResult&) const = default;
};
using RequestStateOperationResult = std::variant<StateGetResult, StateSetResult>;

}  // namespace cloud::agent

namespace cloud::json {

// "output" has no omit rule and is written even when empty, for instance when the data sits in the
// blob. Empty metadata and the default content type are left out.
template <>
struct Record<agent::CallSucceeded> {
  static constexpr std::string_view name = "struct variant FunctionCallResult::Success";
  static constexpr auto fields = std::tuple{
      field<&agent::CallSucceeded::output>("output"),
      field<&agent::CallSucceeded::blob>("blob").omit_if_absent(),
      field<&agent::CallSucceeded::metadata>("metadata").defaulted().omit_if_empty(),
      field<&agent::CallSucceeded::content_type>("content_type")
          .defaulted()
          .omit_when(agent::is_default_content_type),
  };
};

// The reason goes through the codec in failure_reason.h, so it is written as a plain name.
template <>
struct Record<agent::CallFailed> {
  static constexpr std::string_view name = "struct variant FunctionCallResult::Failure";
  static constexpr auto fields = std::tuple{
      field<&agent::CallFailed::reason>("reason"),
  };
};

// Has no fields, so the tag alone tells this outcome from the others.
template <>
struct Record<agent::CallTimedOut> {
  static constexpr std::string_view name = "unit variant FunctionCallResult::TimedOut";
  static constexpr auto fields = std::tuple{};
};

// The names follow the order of FunctionCallResult's alternatives. Success comes first, so a
// default-constructed result is a success with empty output; assign the real outcome before using
// it.
template <>
struct Tagged<agent::FunctionCallResult> {
  static constexpr std::string_view name = "internally tagged enum FunctionCallResult";
  static constexpr std::string_view tag = "outcome";
  static constexpr std::array<std::string_view, 3> variants = {"success", "failure", "timed_out"};
};

template <>
struct Record<agent::StateGet> {
  static constexpr std::string_view name = "struct variant RequestStateOperation::Get";
  // Stricter than the result records in this file: a "get" that also brings "value_base64" has a
  // key outside its list and is to be refused, not read as a plain get.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::StateGet::key>("key"),
  };
};

// Both keys are needed and, as for StateGet, keys outside the list are refused.
template <>
struct Record<agent::StateSet> {
  static constexpr std::string_view name = "struct variant RequestStateOperation::Set";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::StateSet::key>("key"),
      field<&agent::StateSet::value_base64>("value_base64"),
  };
};

template <>
struct Tagged<agent::RequestStateOperation> {
  static constexpr std::string_view name = "internally tagged enum RequestStateOperation";
  // Must differ from "type": heartbeat.cpp writes this tag and the operation's fields straight
  // into the event object, which already has a "type" key of its own.
  static constexpr std::string_view tag = "operation";
  static constexpr std::array<std::string_view, 2> variants = {"get", "set"};
};

// The value has no omit rule, so a key that holds nothing stays apart from one that holds empty
// bytes.
template <>
struct Record<agent::StateGetResult> {
  static constexpr std::string_view name = "struct variant RequestStateOperationResult::Get";
  static constexpr auto fields = std::tuple{
      field<&agent::StateGetResult::value>("value"),
  };
};

template <>
struct Record<agent::StateSetResult> {
  static constexpr std::string_view name = "unit variant RequestStateOperationResult::Set";
  static constexpr auto fields = std::tuple{};
};

// Here the tag is "type" and not "operation" as for the request, although the variant names are
// the same.
template <>
struct Tagged<agent::RequestStateOperationResult> {
  static constexpr std::string_view name = "internally tagged enum RequestStateOperationResult";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> variants = {"get", "set"};
};

}  // namespace cloud::json
