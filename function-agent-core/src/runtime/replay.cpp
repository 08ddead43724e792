/*
 * Matches the commands a runner issues, one at a time and in order, against the attempt's recorded
 * history. record_command compares and moves a 1-based cursor, check_replay_complete reads that
 * cursor when the runner ends, and fail_attempt_for_replay drops the attempt when either finds a
 * difference.
 */
#include "runtime/command_text.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"

namespace cloud::agent {

std::expected<std::uint64_t, AgentError> record_command(AttemptState& attempt, const ExecutionHistoryCommand& command) {
  const std::uint64_t c = attempt.replay_cursor;
  const auto advance = [&] {
    if (attempt.replay_cursor != UINT64_MAX) ++attempt.replay_cursor;
    return c;
  };
  // Cursor 0 never arises from 1 onwards; treat it as the first position.
  const std::uint64_t position = c == 0 ? 1 : c;
  // Past the recorded end a command is new and accepted unchecked: with 2 entries and the cursor
  // at 3, the result is 3.
  if (attempt.history.size() < position) return advance();
  const ExecutionHistoryCommand& recorded = attempt.history[position - 1].command;
  if (recorded == command) return advance();
  return std::unexpected(replay_mismatch(c, recorded, command));
}

std::optional<std::string> check_replay_complete(const AttemptState& attempt) {
  // The cursor names the next position, so cursor 3 means 2 commands were issued.
  const std::uint64_t n = attempt.replay_cursor == 0 ? 0 : attempt.replay_cursor - 1;
  if (n >= attempt.history.size()) return std::nullopt;
  return "deterministic replay ended after " + std::to_string(n) + " commands but durable history contains " +
         std::to_string(attempt.history.size());
}

std::vector<RuntimeOutput> fail_attempt_for_replay(RuntimeState& state, std::string attempt_id, std::string message) {
  if (auto it = state.attempts.find(attempt_id); it != state.attempts.end()) {
    emit_lifecycle_event(it->second.assignment, kAllocationsFinished, "Allocations completed");
    state.attempts.erase(it);
  }
  // Remembered even if the attempt was not found, so handle_runner_output drops later messages for
  // it.
  remember_finished_attempt(state, attempt_id);
  return {output::Failure{std::move(attempt_id), FunctionFailureReason::ReplayEventHistoryMismatch, std::move(message)}};
}

}  // namespace cloud::agent
