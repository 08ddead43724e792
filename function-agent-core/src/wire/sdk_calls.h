// The runner's function calls and their arguments, as a call batch carries
// them: texts kept as received, unknown keys refused.
#pragma once

#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "foundation/json/record.h"

namespace cloud::agent {

// Names another call by its id instead of carrying bytes; nothing here checks that the id exists.
struct SdkFunctionRunOutputArgument {
  std::string function_call_id;
  bool operator==(const SdkFunctionRunOutputArgument&) const = default;
};
struct SdkDataArgument {
  std::string data_base64;
  std::string metadata_base64;
  std::string content_type;  // no default: the runner names it
  bool operator==(const SdkDataArgument&) const = default;
};
using SdkFunctionArgument = std::variant<SdkFunctionRunOutputArgument, SdkDataArgument>;

// The inputs keep the order in which they were received, and one call may mix both kinds of
// argument.
struct SdkFunctionCall {
  std::string function_call_id;
  std::string function_name;
  std::vector<SdkFunctionArgument> inputs;
  std::string call_metadata_base64;
  bool operator==(const SdkFunctionCall&) const = default;
};

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::SdkFunctionRunOutputArgument> {
  static constexpr std::string_view name = "struct variant SdkFunctionArgument::FunctionRunOutput";
  // The "source" tag is not in the field list, because the Tagged specialization below declares
  // it; a new key must be added to the fields or it is refused.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::SdkFunctionRunOutputArgument::function_call_id>("function_call_id"),
  };
};
template <>
struct Record<agent::SdkDataArgument> {
  static constexpr std::string_view name = "struct variant SdkFunctionArgument::Data";
  static constexpr Unknown unknown = Unknown::Refuse;
  // Only the metadata may be left out, and it then stays an empty string.
  static constexpr auto fields = std::tuple{
      field<&agent::SdkDataArgument::data_base64>("data_base64"),
      field<&agent::SdkDataArgument::metadata_base64>("metadata_base64").defaulted(),
      field<&agent::SdkDataArgument::content_type>("content_type"),
  };
};
template <>
struct Tagged<agent::SdkFunctionArgument> {
  static constexpr std::string_view name = "internally tagged enum SdkFunctionArgument";
  static constexpr std::string_view tag = "source";
  // Position ties each name to its alternative: "function_run_output" is index 0 and "data" is
  // index 1 of SdkFunctionArgument.
  static constexpr std::array<std::string_view, 2> variants = {"function_run_output", "data"};
};

template <>
struct Record<agent::SdkFunctionCall> {
  static constexpr std::string_view name = "struct SdkFunctionCall";
  static constexpr Unknown unknown = Unknown::Refuse;
  // An absent call_metadata_base64 leaves an empty string, so later code cannot tell it from one
  // sent empty. The other three keys are not defaulted; a call without arguments sends an empty
  // "inputs".
  static constexpr auto fields = std::tuple{
      field<&agent::SdkFunctionCall::function_call_id>("function_call_id"),
      field<&agent::SdkFunctionCall::function_name>("function_name"),
      field<&agent::SdkFunctionCall::inputs>("inputs"),
      field<&agent::SdkFunctionCall::call_metadata_base64>("call_metadata_base64").defaulted(),
  };
};

}  // namespace cloud::json
