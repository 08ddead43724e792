// An attempt's durable execution history: the commands it issued, each with
// its recorded result once the platform has one.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/record.h"
#include "wire/call_graph.h"
#include "wire/call_results.h"

namespace cloud::agent {

// A timeout_ms that is absent and one that is 0 are different values, so two commands that differ
// only in this compare unequal.
struct FunctionCallCommand {
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const FunctionCallCommand&) const = default;
};
struct RequestStateCommand {
  RequestStateOperation operation;
  bool operator==(const RequestStateCommand&) const = default;
};
// Equal when the same variant with equal fields: replay compares them so.
using ExecutionHistoryCommand = std::variant<FunctionCallCommand, RequestStateCommand>;

// Wraps the call's result so that it stands under a "result" key, beside the "type" tag and not
// mixed with it.
struct FunctionCallRecord {
  FunctionCallResult result;
  bool operator==(const FunctionCallRecord&) const = default;
};
struct RequestStateRecord {
  RequestStateOperationResult result;
  bool operator==(const RequestStateRecord&) const = default;
};
using ExecutionHistoryResult = std::variant<FunctionCallRecord, RequestStateRecord>;

// The types let either kind of result stand beside either kind of command, so the code that fills
// an entry has to keep the two matched.
struct ExecutionHistoryEntry {
  std::uint64_t sequence = 0;
  ExecutionHistoryCommand command;
  std::optional<ExecutionHistoryResult> result;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  // Equality takes in both timestamps: entries with the same command and result but a different
  // updated_at_ms are unequal.
  bool operator==(const ExecutionHistoryEntry&) const = default;
};

}  // namespace cloud::agent

namespace cloud::json {

// Lists the command's own keys only; the "type" key that selects this alternative is declared in
// the Tagged specialization below.
template <>
struct Record<agent::FunctionCallCommand> {
  static constexpr std::string_view name = "struct variant ExecutionHistoryCommand::FunctionCall";
  static constexpr auto fields = std::tuple{
      field<&agent::FunctionCallCommand::updates>("updates"),
      field<&agent::FunctionCallCommand::timeout_ms>("timeout_ms"),
  };
};

template <>
struct Record<agent::RequestStateCommand> {
  static constexpr std::string_view name = "struct variant ExecutionHistoryCommand::RequestState";
  static constexpr auto fields = std::tuple{
      field<&agent::RequestStateCommand::operation>("operation"),
  };
};

template <>
struct Tagged<agent::ExecutionHistoryCommand> {
  static constexpr std::string_view name = "internally tagged enum ExecutionHistoryCommand";
  static constexpr std::string_view tag = "type";
  // Names pair with the std::variant alternatives by position: index 0, "function_call", is
  // FunctionCallCommand and index 1 is RequestStateCommand. Reorder both lists together, or one
  // kind is taken for the other.
  static constexpr std::array<std::string_view, 2> variants = {"function_call", "request_state"};
};

template <>
struct Record<agent::FunctionCallRecord> {
  static constexpr std::string_view name = "struct variant ExecutionHistoryResult::FunctionCall";
  static constexpr auto fields = std::tuple{
      field<&agent::FunctionCallRecord::result>("result"),
  };
};

template <>
struct Record<agent::RequestStateRecord> {
  static constexpr std::string_view name = "struct variant ExecutionHistoryResult::RequestState";
  static constexpr auto fields = std::tuple{
      field<&agent::RequestStateRecord::result>("result"),
  };
};

template <>
struct Tagged<agent::ExecutionHistoryResult> {
  static constexpr std::string_view name = "internally tagged enum ExecutionHistoryResult";
  static constexpr std::string_view tag = "type";
  // The same position rule holds here, against the alternatives of ExecutionHistoryResult.
  static constexpr std::array<std::string_view, 2> variants = {"function_call", "request_state"};
};

template <>
struct Record<agent::ExecutionHistoryEntry> {
  static constexpr std::string_view name = "struct ExecutionHistoryEntry";
  // The command and the result are nested under their own keys, so each can carry a "type" tag
  // without a clash, as in {"sequence":1,"command":{"type":"request_state",...},...}.
  static constexpr auto fields = std::tuple{
      field<&agent::ExecutionHistoryEntry::sequence>("sequence"),
      field<&agent::ExecutionHistoryEntry::command>("command"),
      field<&agent::ExecutionHistoryEntry::result>("result").omit_if_absent(),
      field<&agent::ExecutionHistoryEntry::created_at_ms>("created_at_ms"),
      field<&agent::ExecutionHistoryEntry::updated_at_ms>("updated_at_ms"),
  };
};

}  // namespace cloud::json
