// The call graph: function calls and reductions over arguments that are
// inline bytes or another call's output. Byte fields hold decoded bytes.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/record.h"
#include "wire/wire_rules.h"

namespace cloud::agent {

// Points to another call by id. The type does not check that such a call exists in the same graph.
struct FunctionRunOutputArgument {
  std::string function_call_id;
  bool operator==(const FunctionRunOutputArgument&) const = default;
};
// Carries the argument itself. The bytes are decoded in memory, so sizes taken from them are real
// byte counts and not base64 lengths.
struct DataArgument {
  Bytes data;
  Bytes metadata;
  std::string content_type = default_content_type();
  bool operator==(const DataArgument&) const = default;
};
using FunctionArgument = std::variant<FunctionRunOutputArgument, DataArgument>;

// One call to a named function, whose inputs may mix inline data and outputs of other calls. Not
// to be confused with event::FunctionCall in heartbeat.h, which is an outbox event that carries a
// whole GraphUpdates.
struct FunctionCall {
  std::string function_call_id;
  std::vector<FunctionArgument> inputs;
  std::string function_name;
  Bytes call_metadata;
  std::optional<std::string> parent_function_call_id;
  bool operator==(const FunctionCall&) const = default;
};

// Applies one function over a collection whose items have the same two forms as call inputs. There
// is no separate field for a starting value, and unlike FunctionCall it has no parent id.
struct ReduceOperation {
  std::string function_call_id;
  std::vector<FunctionArgument> collection;
  std::string function_name;
  Bytes call_metadata;
  bool operator==(const ReduceOperation&) const = default;
};

// The wrapper exists so that the call sits under a key of its own beside the tag, as in
// {"type":"function_call","call":{...}}.
struct FunctionCallOperation {
  FunctionCall call;
  bool operator==(const FunctionCallOperation&) const = default;
};
// Same shape as the call wrapper, but its key is "operation" and not "reduce".
struct ReduceComputeOperation {
  ReduceOperation operation;
  bool operator==(const ReduceComputeOperation&) const = default;
};
using ComputeOperation = std::variant<FunctionCallOperation, ReduceComputeOperation>;

// A set of operations tied together by ids. For example, a call "a" and a call "b" whose input is
// a FunctionRunOutputArgument with id "a" make a chain, and output_function_call_id "b" points at
// its end. Nothing here checks that the ids are unique or refer to an operation in the list.
struct GraphUpdates {
  std::vector<ComputeOperation> operations;
  std::string output_function_call_id;
  bool operator==(const GraphUpdates&) const = default;
};

}  // namespace cloud::agent

namespace cloud::json {

// The id has no default, since a reference without a target would mean nothing.
template <>
struct Record<agent::FunctionRunOutputArgument> {
  static constexpr std::string_view name = "struct variant FunctionArgument::FunctionRunOutput";
  static constexpr auto fields = std::tuple{
      field<&agent::FunctionRunOutputArgument::function_call_id>("function_call_id"),
  };
};

// Empty metadata and the default content type are dropped on writing. Both keys are also marked
// defaulted, and the two marks belong together: a key that may be left out must also be allowed to
// be missing when read. "data" has neither mark, so empty data is still written.
template <>
struct Record<agent::DataArgument> {
  static constexpr std::string_view name = "struct variant FunctionArgument::Data";
  static constexpr auto fields = std::tuple{
      field<&agent::DataArgument::data>("data"),
      field<&agent::DataArgument::metadata>("metadata").defaulted().omit_if_empty(),
      field<&agent::DataArgument::content_type>("content_type")
          .defaulted()
          .omit_when(agent::is_default_content_type),
  };
};

// The order follows FunctionArgument's alternatives: index 0 is the reference, index 1 the inline
// data.
template <>
struct Tagged<agent::FunctionArgument> {
  static constexpr std::string_view name = "internally tagged enum FunctionArgument";
  static constexpr std::string_view tag = "source";
  static constexpr std::array<std::string_view, 2> variants = {"function_run_output", "data"};
};

// call_metadata is defaulted but not omitted, so empty metadata is still written, unlike in
// DataArgument. The parent id has no omit rule either, so its key stays when there is no parent.
template <>
struct Record<agent::FunctionCall> {
  static constexpr std::string_view name = "struct FunctionCall";
  static constexpr auto fields = std::tuple{
      field<&agent::FunctionCall::function_call_id>("function_call_id"),
      field<&agent::FunctionCall::inputs>("inputs"),
      field<&agent::FunctionCall::function_name>("function_name"),
      field<&agent::FunctionCall::call_metadata>("call_metadata").defaulted(),
      field<&agent::FunctionCall::parent_function_call_id>("parent_function_call_id"),
  };
};

// Treats call_metadata as FunctionCall does: it may be missing when read, and is written even when
// empty.
template <>
struct Record<agent::ReduceOperation> {
  static constexpr std::string_view name = "struct ReduceOperation";
  static constexpr auto fields = std::tuple{
      field<&agent::ReduceOperation::function_call_id>("function_call_id"),
      field<&agent::ReduceOperation::collection>("collection"),
      field<&agent::ReduceOperation::function_name>("function_name"),
      field<&agent::ReduceOperation::call_metadata>("call_metadata").defaulted(),
  };
};

template <>
struct Record<agent::FunctionCallOperation> {
  static constexpr std::string_view name = "struct variant ComputeOperation::FunctionCall";
  static constexpr auto fields = std::tuple{
      field<&agent::FunctionCallOperation::call>("call"),
  };
};

template <>
struct Record<agent::ReduceComputeOperation> {
  static constexpr std::string_view name = "struct variant ComputeOperation::Reduce";
  static constexpr auto fields = std::tuple{
      field<&agent::ReduceComputeOperation::operation>("operation"),
  };
};

// Keep this in step with ComputeOperation's alternatives. The tag is "type" here but "source" for
// arguments, so the two kinds of object cannot share a tag lookup.
template <>
struct Tagged<agent::ComputeOperation> {
  static constexpr std::string_view name = "internally tagged enum ComputeOperation";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> variants = {"function_call", "reduce"};
};

// Both keys are plain, so an empty operation list is still written.
template <>
struct Record<agent::GraphUpdates> {
  static constexpr std::string_view name = "struct GraphUpdates";
  static constexpr auto fields = std::tuple{
      field<&agent::GraphUpdates::operations>("operations"),
      field<&agent::GraphUpdates::output_function_call_id>("output_function_call_id"),
  };
};

}  // namespace cloud::json
