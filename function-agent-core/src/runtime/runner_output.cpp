// handle_runner_output: each runner message checked against the attempt it
// names, then applied; replay checks go through record_command.
#include "foundation/codec/base64.h"
#include "foundation/text/white_space.h"
#include "runtime/lifecycle.h"
#include "runtime/runtime_state.h"

namespace cloud::agent {
namespace {

constexpr std::size_t kOperationIdLimit = 512;
constexpr std::size_t kStateKeyLimit = 1024;
constexpr std::size_t kStateValueLimit = 1048576;

using Outputs = std::expected<std::vector<RuntimeOutput>, AgentError>;

std::unexpected<AgentError> error(std::string text) { return std::unexpected(AgentError::message(std::move(text))); }

// The codec's own message stays the cause; context says which field of the runner's message was
// being read.
std::expected<Bytes, AgentError> decode(const std::string& text, std::string context) {
  auto decoded = codec::base64_decode(text);
  if (!decoded) return std::unexpected(AgentError::message(decoded.error().message()).with_context(std::move(context)));
  return Bytes{std::move(*decoded)};
}

// A run-output reference passes through by id, without a check that the call exists. Data is
// decoded here, so the stored operation holds raw bytes instead of base64 text.
std::expected<FunctionArgument, AgentError> convert(const SdkFunctionArgument& input) {
  if (const auto* ref = std::get_if<SdkFunctionRunOutputArgument>(&input)) {
    if (ref->function_call_id.empty()) return error("language runner emitted an empty function-call input reference");
    return FunctionRunOutputArgument{ref->function_call_id};
  }
  const auto& data = std::get<SdkDataArgument>(input);
  if (text::is_blank(data.content_type)) return error("language runner emitted an empty function-call input content type");
  auto bytes = decode(data.data_base64, "decode language runner function-call input");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto metadata = decode(data.metadata_base64, "decode language runner function-call input metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return DataArgument{std::move(*bytes), std::move(*metadata), data.content_type};
}

// Only stores definitions, so the output is always empty. The calls leave the runtime later,
// inside the GraphUpdates that watch or checked_result builds from attempt.operations.
Outputs call_batch(RuntimeState& state, sdk::CallBatch& m) {
  if (m.calls.empty()) return error("language runner emitted an empty call batch for attempt " + m.attempt_id);
  auto found = find_attempt(state, m.attempt_id);
  if (!found) return std::unexpected(std::move(found.error()));
  AttemptState& attempt = **found;
  for (const SdkFunctionCall& call : m.calls) {
    if (call.function_call_id.empty() || call.function_name.empty())
      return error("language runner function call identity and function name must not be empty");
    // The run id comes from the assignment; the runner's message has no say in it.
    FunctionCall converted{call.function_call_id, {}, call.function_name, {}, attempt.assignment.function_run_id};
    for (const auto& input : call.inputs) {
      auto argument = convert(input);
      if (!argument) return std::unexpected(std::move(argument.error()));
      converted.inputs.push_back(std::move(*argument));
    }
    auto metadata = decode(call.call_metadata_base64, "decode language runner function-call metadata");
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    converted.call_metadata = std::move(*metadata);
    ComputeOperation operation = FunctionCallOperation{std::move(converted)};
    // Each call is indexed before the next is read, so a repeat inside the same batch is compared
    // here too. An identical repeat is skipped and keeps its first position.
    if (auto it = attempt.call_index.find(call.function_call_id); it != attempt.call_index.end()) {
      // A replaying runner defines its calls again; only a change is wrong.
      if (attempt.operations[it->second] != operation)
        return error("language runner redefined function call " + call.function_call_id);
      continue;
    }
    // size() is the slot the push_back below will fill, so the index must be taken first: with 2
    // operations stored, the new call maps to 2.
    attempt.call_index.emplace(call.function_call_id, attempt.operations.size());
    attempt.operations.push_back(std::move(operation));
  }
  return std::vector<RuntimeOutput>{};
}

// A replay mismatch ends the attempt; any other error ends the handling.
template <class Make>
Outputs with_command(RuntimeState& state, AttemptState& attempt, const std::string& attempt_id,
                     const ExecutionHistoryCommand& command, Make make) {
  // make runs only after the command has matched or extended the history, and receives its
  // sequence number. After fail_attempt_for_replay the attempt is erased and the reference to it
  // dangles, so that path returns without touching it again.
  auto sequence = record_command(attempt, command);
  if (!sequence) {
    if (const std::string* mismatch = sequence.error().replay_mismatch_message())
      return fail_attempt_for_replay(state, attempt_id, *mismatch);
    return std::unexpected(std::move(sequence.error()));
  }
  return make(*sequence);
}

// Turns a watch on an already defined call into a FunctionCall output under a fresh watcher id.
// The call must have arrived in an earlier batch, and can be watched once per attempt.
Outputs watch(RuntimeState& state, sdk::Watch& m) {
  auto found = find_attempt(state, m.attempt_id);
  if (!found) return std::unexpected(std::move(found.error()));
  AttemptState& attempt = **found;
  if (!attempt.call_index.contains(m.function_call_id))
    return error("language runner watched unknown function call " + m.function_call_id);
  if (!attempt.watched_calls.insert(m.function_call_id).second)
    return error("language runner watched function call " + m.function_call_id + " more than once");
  // Carries every operation defined so far, not just the watched call: after a batch of A and B,
  // watching A sends both. The order of definition is therefore part of what replay compares.
  GraphUpdates updates{attempt.operations, m.function_call_id};
  // Built before the lambda runs, because the lambda moves updates into the output once the
  // comparison is over.
  const ExecutionHistoryCommand command = FunctionCallCommand{updates, m.timeout_ms};
  return with_command(state, attempt, m.attempt_id, command, [&](std::uint64_t sequence) -> Outputs {
    // Numbers start at 1 for each attempt, so attempt "a1" gets "a1:1" and then "a1:2". They
    // follow the order of watches, which makes a replaying runner arrive at the same ids. At the
    // maximum the counter stays put instead of wrapping to 0.
    std::string watcher_id = m.attempt_id + ":" + std::to_string(attempt.next_watcher_number);
    if (attempt.next_watcher_number != UINT64_MAX) ++attempt.next_watcher_number;
    // Ties the watcher id back to its call, for a result that names only the watcher.
    attempt.watchers[watcher_id] = WatcherEntry{m.function_call_id, false};
    return std::vector<RuntimeOutput>{
        output::FunctionCall{m.attempt_id, std::move(watcher_id), std::move(updates), sequence, m.timeout_ms}};
  });
}

// Limits are checked before the attempt is looked up, so an oversized request for an unknown
// attempt reports its size. An empty key passes, while an empty operation id does not.
Outputs request_state(RuntimeState& state, sdk::RequestState& m) {
  if (m.operation_id.empty() || m.operation_id.size() > kOperationIdLimit)
    return error("language runner request-state operation id must contain 1 to " + std::to_string(kOperationIdLimit) +
                 " bytes");
  // The explicit return type keeps this a reference into m.operation; without it the lambda would
  // return a copy. It also requires each kind of operation to have a key.
  const std::string& key = std::visit([](const auto& op) -> const std::string& { return op.key; }, m.operation);
  if (key.size() > kStateKeyLimit)
    return error("language runner request-state key contains " + std::to_string(key.size()) + " bytes; maximum is " +
                 std::to_string(kStateKeyLimit));
  // Decoded only to validate and measure it; the output carries the original base64 text. The
  // limit counts decoded bytes, so a full 1048576-byte value arrives as 1398104 characters.
  if (const auto* set = std::get_if<StateSet>(&m.operation)) {
    auto value = decode(set->value_base64, "decode language runner request-state value");
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->data.size() > kStateValueLimit)
      return error("language runner request-state value contains " + std::to_string(value->data.size()) +
                   " bytes; maximum is " + std::to_string(kStateValueLimit));
  }
  auto found = find_attempt(state, m.attempt_id);
  if (!found) return std::unexpected(std::move(found.error()));
  AttemptState& attempt = **found;
  // The operation id is left out of the command, so a replay that picks different ids still
  // matches as long as the operation is the same.
  const ExecutionHistoryCommand command = RequestStateCommand{m.operation};
  return with_command(state, attempt, m.attempt_id, command, [&](std::uint64_t sequence) -> Outputs {
    // emplace adds nothing when the id exists, which exposes the reuse. Handling runner messages
    // never removes single ids, so one stays taken until its attempt ends.
    if (!attempt.request_state_operations.emplace(m.operation_id, false).second)
      return error("language runner reused request-state operation id " + m.operation_id);
    return std::vector<RuntimeOutput>{output::RequestState{m.attempt_id, m.operation_id, m.operation, sequence}};
  });
}

// Base64 fields are decoded just to prove they are valid, and the original text is passed on. A
// call-graph result instead names the call whose output stands for the attempt's own, and sends
// all defined operations with it.
std::expected<AgentResultValue, AgentError> checked_result(const AttemptState& attempt, const SdkSuccessResult& result) {
  if (const auto* value = std::get_if<SdkValueResult>(&result)) {
    if (auto out = decode(value->output_base64, "decode language runner function output"); !out)
      return std::unexpected(std::move(out.error()));
    if (auto meta = decode(value->metadata_base64, "decode language runner function output metadata"); !meta)
      return std::unexpected(std::move(meta.error()));
    if (text::is_blank(value->content_type)) return error("language runner emitted an empty function output content type");
    return ValueResult{value->output_base64, value->metadata_base64, value->content_type};
  }
  const auto& graph = std::get<SdkCallGraphResult>(result);
  // The tail call has to be defined but need not have been watched.
  if (!attempt.call_index.contains(graph.output_function_call_id))
    return error("language runner returned unknown tail call " + graph.output_function_call_id);
  return CallGraphResult{GraphUpdates{attempt.operations, graph.output_function_call_id}};
}

// Removes a finished attempt: its lifecycle line, then the memory of it.
void finish(RuntimeState& state, AttemptState& removed, const std::string& attempt_id) {
  // The callers have already extracted the attempt from the map; removed lives in their node
  // handle, which must outlast this call.
  emit_lifecycle_event(removed.assignment, kAllocationsFinished, "Allocations completed");
  remember_finished_attempt(state, attempt_id);
}

Outputs success(RuntimeState& state, sdk::Success& m) {
  auto found = find_attempt(state, m.attempt_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // Comes before the result is looked at: a runner that returns after 2 commands when history
  // holds 3 ends as a replay failure, and its result is dropped.
  if (auto incomplete = check_replay_complete(**found)) return fail_attempt_for_replay(state, m.attempt_id, *incomplete);
  // extract takes the entry out of the map but keeps it alive in node. A plain erase would destroy
  // the operations checked_result reads and the assignment finish reads.
  auto node = state.attempts.extract(m.attempt_id);
  if (node.empty()) return error("language runner completed unknown attempt " + m.attempt_id);
  auto result = checked_result(node.mapped(), m.result);
  if (!result) return std::unexpected(std::move(result.error()));
  finish(state, node.mapped(), m.attempt_id);
  return std::vector<RuntimeOutput>{output::Success{m.attempt_id, std::move(*result)}};
}

Outputs failure(RuntimeState& state, sdk::Failure& m) {
  auto found = find_attempt(state, m.attempt_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // A failure is held to the history as well. If the runner stops short, the mismatch is reported
  // in place of its own reason and message.
  if (auto incomplete = check_replay_complete(**found)) return fail_attempt_for_replay(state, m.attempt_id, *incomplete);
  auto node = state.attempts.extract(m.attempt_id);
  if (node.empty()) return error("language runner failed unknown attempt " + m.attempt_id);
  finish(state, node.mapped(), m.attempt_id);
  return std::vector<RuntimeOutput>{output::Failure{m.attempt_id, m.reason, std::move(m.message)}};
}

// Tests at compile time whether a message type has an attempt_id, so a new type that has one is
// covered without a change here. The pointer refers into m and is valid only as long as m is.
const std::string* attempt_of(const SdkOutput& m) {
  return std::visit(
      [](const auto& v) -> const std::string* {
        if constexpr (requires { v.attempt_id; })
          return &v.attempt_id;
        else
          return nullptr;
      },
      m);
}

}  // namespace

std::expected<AttemptState*, AgentError> find_attempt(RuntimeState& state, const std::string& attempt_id) {
  // The returned pointer survives inserts and rehashing of the map, but not the removal of its own
  // entry.
  auto it = state.attempts.find(attempt_id);
  if (it == state.attempts.end()) return error("language runner referenced unknown attempt " + attempt_id);
  return &it->second;
}

void remember_finished_attempt(RuntimeState& state, std::string attempt_id) {
  // The set answers lookups and the deque keeps age, and both must hold the same ids. A repeat
  // returns early: queued twice, its older copy would later evict an id the queue still lists.
  if (!state.finished_attempts.insert(attempt_id).second) return;
  state.finished_order.push_back(std::move(attempt_id));
  while (state.finished_order.size() > kFinishedAttemptMemory) {
    // Must precede pop_front, which destroys the string this erase reads. The 4097th id pushes out
    // the oldest.
    state.finished_attempts.erase(state.finished_order.front());
    state.finished_order.pop_front();
  }
}

// The gates run in order: initialization, then finished attempts, then dispatch by type. Handlers
// get a mutable reference into message, so they may move strings out of it.
std::expected<std::vector<RuntimeOutput>, AgentError> handle_runner_output(RuntimeState& state, SdkOutput message) {
  if (std::holds_alternative<sdk::Initialized>(message)) {
    if (state.initialized) return error("language runner emitted initialized more than once");
    state.initialized = true;
    return std::vector<RuntimeOutput>{output::Initialized{}};
  }
  if (!state.initialized) return error("language runner emitted execution output before initialization");
  // A runner can still be sending when its attempt has ended. Such late messages are dropped
  // quietly; without this find_attempt would report an unknown attempt, and that error ends the
  // runtime.
  if (const std::string* id = attempt_of(message); id && state.finished_attempts.contains(*id))
    return std::vector<RuntimeOutput>{};
  return std::visit(
      [&](auto& m) -> Outputs {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, sdk::Suspend> || std::is_same_v<M, sdk::Resume>) {
          // Suspend and resume change nothing in the state; the attempt only has to exist.
          if (auto found = find_attempt(state, m.attempt_id); !found) return std::unexpected(std::move(found.error()));
          if constexpr (std::is_same_v<M, sdk::Suspend>)
            return std::vector<RuntimeOutput>{output::Suspend{m.attempt_id}};
          else
            return std::vector<RuntimeOutput>{output::Resume{m.attempt_id}};
        } else if constexpr (std::is_same_v<M, sdk::Progress>) {
          if (auto found = find_attempt(state, m.attempt_id); !found) return std::unexpected(std::move(found.error()));
          return std::vector<RuntimeOutput>{output::Progress{m.attempt_id, std::move(m.message)}};
        } else if constexpr (std::is_same_v<M, sdk::CallBatch>) {
          return call_batch(state, m);
        } else if constexpr (std::is_same_v<M, sdk::Watch>) {
          return watch(state, m);
        } else if constexpr (std::is_same_v<M, sdk::RequestState>) {
          return request_state(state, m);
        } else if constexpr (std::is_same_v<M, sdk::Success>) {
          return success(state, m);
        } else if constexpr (std::is_same_v<M, sdk::Failure>) {
          return failure(state, m);
        } else {
          // Remaining message types are accepted and produce nothing.
          return std::vector<RuntimeOutput>{};
        }
      },
      message);
}

}  // namespace cloud::agent
