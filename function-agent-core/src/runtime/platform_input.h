// What the platform tells the embedded runtime (an admitted assignment, a
// call or request-state result, a cancel, a shutdown) and what the runner
// is to hear of it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "agent_error.h"
#include "runtime/runtime_state.h"
#include "wire/assignment.h"
#include "wire/platform_results.h"

namespace cloud::agent {

namespace input {
struct Assignment {
  AgentAssignment assignment;
};
struct CallResult {
  AgentFunctionCallResult result;
};
struct RequestStateResult {
  AgentRequestStateResult result;
};
struct Cancel {
  std::string attempt_id;
};
struct Shutdown {};
}  // namespace input

using RuntimeInput =
    std::variant<input::Assignment, input::CallResult, input::RequestStateResult, input::Cancel, input::Shutdown>;

namespace sdk_input {
struct Assignment {
  AgentAssignment assignment;  // the runner's own copy
  bool operator==(const Assignment&) const = default;
};
struct CallResult {
  std::string attempt_id;
  std::string function_call_id;  // the watched call, from the watcher's entry
  AgentFunctionCallResultPayload outcome;
  bool operator==(const CallResult&) const = default;
};
struct RequestStateResult {
  AgentRequestStateResult result;
  bool operator==(const RequestStateResult&) const = default;
};
struct Cancel {
  std::string attempt_id;
  bool operator==(const Cancel&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace sdk_input

using SdkInput = std::variant<sdk_input::Assignment, sdk_input::CallResult, sdk_input::RequestStateResult,
                              sdk_input::Cancel, sdk_input::Shutdown>;

// Applies one platform input: at most one message for the runner. Every
// check comes before every change, so a failing input leaves the state as
// it was; a failure ends the embedded runtime.
std::expected<std::optional<SdkInput>, AgentError> apply_platform_results(RuntimeState& state, RuntimeInput input);

}  // namespace cloud::agent
