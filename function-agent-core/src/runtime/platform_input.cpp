/*
 * Applies one platform input to the runtime state and tells the caller what, if anything, to pass
 * on to the SDK. An assignment creates an attempt, results are matched to a watcher or operation
 * of that attempt, and a cancel removes it. Results and cancels for an attempt that is not held
 * are ignored, as are repeated ones. A wrong fence token or an unknown watcher or operation on a
 * held attempt is an error.
 */
#include "runtime/platform_input.h"

#include "runtime/lifecycle.h"

namespace cloud::agent {
namespace {

using Applied = std::expected<std::optional<SdkInput>, AgentError>;

// The empty optional is a success with no input for the SDK, unlike the error side of the result.
Applied nothing() { return std::optional<SdkInput>{}; }

std::unexpected<AgentError> fence_mismatch(std::string_view what, std::uint64_t given, const std::string& attempt,
                                           std::uint64_t held) {
  return std::unexpected(AgentError::message(std::string(what) + " fence token " + std::to_string(given) +
                                             " does not match attempt " + attempt + " fence token " +
                                             std::to_string(held)));
}

Applied admit(RuntimeState& state, AgentAssignment assignment) {
  const std::string id = assignment.attempt_id;
  if (state.attempts.contains(id) || state.finished_attempts.contains(id)) return nothing();
  // The copy goes to the SDK and the original stays in the state. This copy and the history must
  // both be taken before assignment is moved from.
  AgentAssignment copy = assignment;
  AttemptState attempt;
  attempt.history = assignment.execution_history;
  attempt.assignment = std::move(assignment);
  AttemptState& stored = state.attempts.emplace(id, std::move(attempt)).first->second;
  emit_request_context(stored.assignment);
  emit_lifecycle_event(stored.assignment, kAllocationsStarted, "Starting allocations");
  return std::optional<SdkInput>{sdk_input::Assignment{std::move(copy)}};
}

Applied call_result(RuntimeState& state, AgentFunctionCallResult& r) {
  auto it = state.attempts.find(r.attempt_id);
  if (it == state.attempts.end()) return nothing();
  AttemptState& attempt = it->second;
  // The tokens must be equal: with 7 held, both 6 and 8 are refused. The check comes before the
  // watcher is touched, so a refused result does not mark it delivered.
  if (r.fence_token != attempt.assignment.fence_token)
    return fence_mismatch("function-call result", r.fence_token, r.attempt_id, attempt.assignment.fence_token);
  auto w = attempt.watchers.find(r.watcher_id);
  if (w == attempt.watchers.end())
    return std::unexpected(AgentError::message("function-call result references unknown watcher " + r.watcher_id));
  if (w->second.delivered) return nothing();
  w->second.delivered = true;
  return std::optional<SdkInput>{sdk_input::CallResult{r.attempt_id, w->second.function_call_id, std::move(r.payload)}};
}

Applied state_result(RuntimeState& state, AgentRequestStateResult& r) {
  auto it = state.attempts.find(r.attempt_id);
  if (it == state.attempts.end()) return nothing();
  AttemptState& attempt = it->second;
  if (r.fence_token != attempt.assignment.fence_token)
    return fence_mismatch("request-state result", r.fence_token, r.attempt_id, attempt.assignment.fence_token);
  auto op = attempt.request_state_operations.find(r.operation_id);
  if (op == attempt.request_state_operations.end())
    return std::unexpected(AgentError::message("request-state result references unknown operation " + r.operation_id));
  // The mapped flag tells whether a result has arrived; the first one sets it and repeats are
  // dropped.
  if (op->second) return nothing();
  op->second = true;
  return std::optional<SdkInput>{sdk_input::RequestStateResult{std::move(r)}};
}

Applied cancel(RuntimeState& state, const std::string& attempt_id) {
  // Extracting removes the attempt but keeps its assignment alive in node for the event below. A
  // second cancel finds no node and emits nothing.
  auto node = state.attempts.extract(attempt_id);
  if (node.empty()) return nothing();
  emit_lifecycle_event(node.mapped().assignment, kAllocationsFinished, "Allocations completed");
  remember_finished_attempt(state, attempt_id);
  return std::optional<SdkInput>{sdk_input::Cancel{attempt_id}};
}

}  // namespace

// Takes the input by value so that the handlers can move parts out of it. An input matching none
// of the four tested types is turned into Shutdown.
std::expected<std::optional<SdkInput>, AgentError> apply_platform_results(RuntimeState& state, RuntimeInput in) {
  return std::visit(
      [&](auto& v) -> Applied {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, input::Assignment>)
          return admit(state, std::move(v.assignment));
        else if constexpr (std::is_same_v<V, input::CallResult>)
          return call_result(state, v.result);
        else if constexpr (std::is_same_v<V, input::RequestStateResult>)
          return state_result(state, v.result);
        else if constexpr (std::is_same_v<V, input::Cancel>)
          return cancel(state, v.attempt_id);
        else
          return std::optional<SdkInput>{sdk_input::Shutdown{}};
      },
      in);
}

}  // namespace cloud::agent
