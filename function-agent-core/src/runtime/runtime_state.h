// The embedded runtime's state: the attempts the runner is working on, what
// each has defined, watched and asked for, and where it stands in its
// durable history; and what the runtime asks the agent core to do.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "agent_error.h"
#include "wire/assignment.h"
#include "wire/heartbeat.h"
#include "wire/sdk_output.h"

namespace cloud::agent {

inline constexpr std::size_t kFinishedAttemptMemory = 4096;

struct WatcherEntry {
  std::string function_call_id;
  bool delivered = false;
};

struct AttemptState {
  AgentAssignment assignment;
  std::vector<ComputeOperation> operations;  // in order of first definition
  std::vector<ExecutionHistoryEntry> history;
  std::unordered_map<std::string, std::size_t> call_index;
  std::unordered_map<std::string, WatcherEntry> watchers;
  std::unordered_set<std::string> watched_calls;
  std::unordered_map<std::string, bool> request_state_operations;  // handed to the runner yet
  std::uint64_t next_watcher_number = 1;
  std::uint64_t replay_cursor = 1;
};

struct RuntimeState {
  bool initialized = false;
  std::unordered_map<std::string, AttemptState> attempts;
  std::unordered_set<std::string> finished_attempts;
  std::deque<std::string> finished_order;
};

namespace output {
// What the runtime passes on from the runner unchanged.
using sdk::Failure;
using sdk::Initialized;
using sdk::Progress;
using sdk::Resume;
using sdk::Suspend;

struct FunctionCall {
  std::string attempt_id;
  std::string watcher_id;
  GraphUpdates updates;
  std::uint64_t history_sequence = 0;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const FunctionCall&) const = default;
};
struct RequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;
  std::uint64_t history_sequence = 0;
  bool operator==(const RequestState&) const = default;
};
struct Success {
  std::string attempt_id;
  AgentResultValue result;
  bool operator==(const Success&) const = default;
};
}  // namespace output

using RuntimeOutput = std::variant<output::Initialized, output::Suspend, output::Resume, output::Progress,
                                   output::FunctionCall, output::RequestState, output::Success, output::Failure>;

// The attempt, or "language runner referenced unknown attempt {}".
std::expected<AttemptState*, AgentError> find_attempt(RuntimeState& state, const std::string& attempt_id);

// Keeps the 4096 most recently finished attempt ids.
void remember_finished_attempt(RuntimeState& state, std::string attempt_id);

// Checks one runner message against the state and applies it: at most one
// output. An error ends the embedded runtime.
std::expected<std::vector<RuntimeOutput>, AgentError> handle_runner_output(RuntimeState& state, SdkOutput message);

// Replay: the command's history sequence, or a replay-mismatch error.
std::expected<std::uint64_t, AgentError> record_command(AttemptState& attempt, const ExecutionHistoryCommand& command);
// The incomplete-replay text, if the runner ended before the history did.
std::optional<std::string> check_replay_complete(const AttemptState& attempt);
// Ends the attempt with "replay_event_history_mismatch" and `message`.
std::vector<RuntimeOutput> fail_attempt_for_replay(RuntimeState& state, std::string attempt_id, std::string message);

}  // namespace cloud::agent
