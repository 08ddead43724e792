// The function agent's state, owned by its main task alone, and the messages
// its other tasks send it. The main task reads and changes the state one
// step at a time; spawned tasks own copies of what they need and report only
// through the inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "agent/agent_config.h"
#include "agent/agent_queue.h"
#include "agent/agent_tasks.h"
#include "agent/event_outbox.h"
#include "agent/function_service.h"
#include "credentials/secret_resolution.h"
#include "credentials/workload_identity.h"
#include "runtime/platform_input.h"
#include "runtime/runtime_state.h"
#include "transfer/download.h"
#include "wire/assignment.h"
#include "wire/heartbeat.h"
#include "wire/platform_results.h"
#include "wire/sdk_output.h"

namespace cloud::agent {

// Messages of the agent inbox.
namespace inbox {
struct RuntimeOutput {
  agent::RuntimeOutput output;
};
// The embedded runtime loop ended with an error: its whole chain as text.
struct RuntimeStopped {
  std::string message;
};
struct AssignmentPrepared {
  std::string attempt_id;
  std::variant<AgentAssignment, PreparationFailure> prepared;
  std::uint64_t fence_token = 0;
};
// The result to deliver, or the text of what stopped its materialization.
struct FunctionCallResultReady {
  std::string attempt_id;
  std::string watcher_id;
  std::variant<AgentFunctionCallResult, std::string> result;
};
// The result to report, or the text of the upload's failure.
struct OutputUploaded {
  std::string attempt_id;
  std::variant<AgentResultValue, std::string> outcome;
};
}  // namespace inbox

using AgentRuntimeInput = std::variant<inbox::RuntimeOutput, inbox::RuntimeStopped, inbox::AssignmentPrepared,
                                       inbox::FunctionCallResultReady, inbox::OutputUploaded>;

// The agent's end of the embedded runtime.
struct EmbeddedRuntime {
  QueueSender<RuntimeInput> input_sender;  // the input queue's only sender
  TaskHandle runtime_task;                 // the embedded runtime loop
  std::optional<Instant> initialization_deadline;
  bool initialized = false;
  // Attempts written into this runtime, oldest first, as many as it
  // remembers finished ones: it admits an attempt once, so an offer of one
  // it already had is neither run nor recorded, and gets no second result.
  std::unordered_set<std::string> delivered_attempts;
  std::deque<std::string> delivered_order;
  void remember_delivered(const std::string& attempt_id);
};

// The runner's ends of the SDK queues, kept by the Python object.
struct EmbeddedRuntimeHandle {
  QueueSender<SdkOutput> sdk_output_sender;
  QueueReceiver<SdkInput> sdk_input_receiver;
  // One permit: concurrent next_input calls take turns, in arrival order.
  std::unique_ptr<rt::AsyncMutex> sdk_input_mutex = std::make_unique<rt::AsyncMutex>();
};

// One attempt accepted into the runtime.
struct ExecutionRecord {
  AgentAssignment assignment;
  std::optional<Instant> deadline;  // absent while the inactivity time-out does not run
  bool timeout_paused = false;      // suspended by the runner, or uploading its output
  bool output_pending = false;      // a completed value went to an upload task
};

struct FunctionAgent {
  // The outbox and inbox sized by the settings; everything else as its
  // default until construction fills it in.
  explicit FunctionAgent(FunctionAgentConfig settings);

  FunctionAgentConfig config;
  FunctionServiceClient function_service_client;
  ObjectTransferClient transfer_client;
  std::shared_ptr<const WorkloadIdentity> workload_identity;
  std::shared_ptr<const SecretServiceClient> secret_service_client;

  // Holds next_event_sequence (next_sequence()).
  EventOutbox outbox;
  std::optional<EmbeddedRuntime> runtime;
  std::map<std::string, ExecutionRecord> executions;
  std::map<std::string, std::uint64_t> pending_assignments;  // attempt id -> fence token
  std::set<std::pair<std::string, std::string>> inflight_call_results;  // (attempt id, watcher id)

  QueueSender<AgentRuntimeInput> inbox_sender;
  QueueReceiver<AgentRuntimeInput> inbox_receiver;
  IoTaskSet io_tasks;

  std::uint32_t max_concurrency = 0;

  // A broken invariant (a push into a full outbox, an expired attempt that
  // disappeared): the agent must end with it. The first one is kept; the
  // main task checks it after every step and stops.
  std::optional<AgentError> fatal_error;

  // The monotonic clock of every deadline; tests put their own in.
  std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
  Instant now() const { return clock(); }
};

// Appends one event under the next sequence number. An event that can never
// fit a heartbeat is replaced by its attempt's failure (and the attempt's
// record dropped) or, for progress, dropped with a WARN. A full outbox is a
// broken invariant: the event is lost and `fatal_error` set.
void push_agent_event(FunctionAgent& agent, AgentEventPayload payload);

// The fence token of an accepted attempt, or nothing.
std::optional<std::uint64_t> lookup_active_fence_token(const FunctionAgent& agent, std::string_view attempt_id);

// --- The embedded runtime bridge ------------------------------------------

// The three queues of the runtime (input, SDK output, SDK input), each of
// `capacity` messages, and the embedded runtime loop started over them with
// a sender of the agent inbox. Must run where tasks may be spawned.
std::pair<EmbeddedRuntime, EmbeddedRuntimeHandle> start_embedded_runtime(std::uint64_t capacity,
                                                                          QueueSender<AgentRuntimeInput> inbox);

// The loop itself: runner-protocol checks between the agent and the runner.
rt::awaitable<void> run_embedded_runtime(QueueReceiver<RuntimeInput> inputs, QueueReceiver<SdkOutput> sdk_outputs,
                                         QueueSender<SdkInput> sdk_inputs, QueueSender<AgentRuntimeInput> inbox);

// Queues one input within `timeout` (room is tried first, so 0 still sends
// into room). Fails with "embedded runtime input delivery timed out" or
// "embedded runtime stopped"; the input is dropped unless queued.
rt::awaitable<std::expected<void, AgentError>> deliver_embedded_runtime_input(QueueSender<RuntimeInput>& sender,
                                                                              RuntimeInput input,
                                                                              std::chrono::nanoseconds timeout);

// Graceful stop within `budget`: Shutdown queued last, the queue closed, the
// loop awaited, aborted when it overstays. Never fails; logs at WARN.
rt::awaitable<void> shutdown_embedded_runtime(EmbeddedRuntime runtime, std::chrono::nanoseconds budget);

// --- Runtime messages, call results, deadlines ----------------------------

// Handles one inbox message to its end. Never fails: problems become log
// lines, events or the abandonment of the runtime.
rt::awaitable<void> handle_runtime_message(FunctionAgent& agent, AgentRuntimeInput message);

// The body of one call-result delivery task: a blob-backed result is
// downloaded and put inline; exactly one FunctionCallResultReady follows.
rt::awaitable<void> read_blob_function_call_result(AgentFunctionCallResult result, std::string attempt_id,
                                                   std::string watcher_id, ObjectTransferClient transfer,
                                                   QueueSender<AgentRuntimeInput> inbox);

// The deadline step of one heartbeat tick.
rt::awaitable<void> enforce_agent_deadlines(FunctionAgent& agent);

// Takes the runtime out, shuts it down, and fails every accepted attempt
// with `reason` and `message`.
rt::awaitable<void> abandon_function_runtime(FunctionAgent& agent, FunctionFailureReason reason,
                                             std::string message);

}  // namespace cloud::agent
