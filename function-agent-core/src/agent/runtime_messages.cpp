// The agent inbox's messages, handled one at a time on the main task:
// prepared assignments go into the runtime, call results are delivered and
// acknowledged, runtime outputs become bookkeeping and events, completed
// values are uploaded. Class temporaries are never built inside a co_await
// expression: GCC 12 mishandles them.
#include "agent/function_agent.h"
#include "agent/output_upload.h"
#include "agent/registration.h"
#include "foundation/codec/base64.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

using Reason = FunctionFailureReason;

// Every log entry of this file goes out under kAgentTarget. The fields are string views, so the
// strings they point at must live until the call returns.
void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event({level, kAgentTarget, message, fields});
}

// An attempt's failure travels as the same event::Result as its success. The fence token is passed
// in by the caller because the attempt's record may already be erased, or may never have been
// made.
void push_failure(FunctionAgent& agent, std::string attempt_id, std::uint64_t fence_token, Reason reason,
                  std::optional<std::string> message) {
  push_agent_event(agent, event::Result{AttemptFailed{std::move(attempt_id), fence_token, reason, std::move(message)}});
}

// Saturates, so a very large number of milliseconds gives the latest possible instant instead of
// wrapping round to one in the past.
Instant deadline_after(Instant now, std::uint64_t ms) {
  return saturating_deadline(now, duration_from_ms(ms));
}

// Runs as its own task beside the main one, so it takes its arguments by value and never touches
// the agent. The outcome comes back through the inbox, where on_output_uploaded applies it to the
// executions.
rt::awaitable<void> run_function_output_upload_task(FunctionServiceClient service, ObjectTransferClient transfer,
                                                    std::string agent_id, std::string incarnation,
                                                    FunctionOutput output, QueueSender<AgentRuntimeInput> inbox) {
  // Copied before output is moved into the upload, because the report needs the id afterwards.
  std::string attempt_id = output.attempt_id;
  auto uploaded = co_await upload_function_output(service, transfer, std::move(agent_id), std::move(incarnation),
                                                  std::move(output));
  auto report = upload_report(std::move(uploaded));
  inbox::OutputUploaded message{std::move(attempt_id), std::string()};
  // The report is either the uploaded value or an error text. The empty string given to the
  // message above only fills the outcome until one of the two replaces it.
  if (auto* value = std::get_if<UploadedValueResult>(&report))
    message.outcome = AgentResultValue(std::move(*value));
  else
    message.outcome = std::move(std::get<std::string>(report));
  AgentRuntimeInput sent = std::move(message);
  co_await inbox.send(std::move(sent));  // a closed inbox: the agent is gone
}

rt::awaitable<void> on_assignment_prepared(FunctionAgent& agent, inbox::AssignmentPrepared message) {
  // Preparation is over whichever way it went, so the attempt stops being pending before any of
  // the exits below.
  agent.pending_assignments.erase(message.attempt_id);
  if (auto* failure = std::get_if<PreparationFailure>(&message.prepared)) {
    log(LogLevel::Warn, "failed to prepare function assignment",
        {{"attempt_id", std::string_view(message.attempt_id)}, {"message", std::string_view(failure->message)}});
    // No execution record exists at this point, so the fence token comes from the message itself.
    push_failure(agent, message.attempt_id, message.fence_token, failure->reason, failure->message);
    co_return;
  }
  AgentAssignment& assignment = std::get<AgentAssignment>(message.prepared);
  if (!agent.runtime) {
    // Nobody can run it: report it, so the service does not wait for it.
    push_failure(agent, message.attempt_id, message.fence_token, Reason::RuntimeLost, "no function runtime attached");
    co_return;
  }
  EmbeddedRuntime& runtime = *agent.runtime;
  const Instant now = agent.now();
  // The first assignment to reach a runtime that is not yet initialized starts the initialization
  // clock, and later ones share it. If the first arrives at 0 s with 10000 ms, the limit is 10 s,
  // and a second one arriving at 4 s does not move it.
  if (!runtime.initialized && !runtime.initialization_deadline)
    runtime.initialization_deadline = deadline_after(now, assignment.initialization_timeout_ms);
  std::chrono::nanoseconds timeout = agent.config.request_timeout;
  if (!runtime.initialized) {
    const Instant until = *runtime.initialization_deadline;
    // Before initialization, delivery may take only what is left of that shared limit: 6 s for an
    // assignment arriving at 4 s of 10. Once the limit has passed the wait is zero, not a negative
    // duration.
    timeout = until > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(until - now)
                          : std::chrono::nanoseconds::zero();
  }
  // The runtime gets a copy, because the original moves into the execution record once delivery
  // has succeeded.
  RuntimeInput input = input::Assignment{assignment};
  auto delivered = co_await deliver_embedded_runtime_input(runtime.input_sender, std::move(input), timeout);
  if (delivered) {
    // Looked up again through the agent, since the state read before the co_await need not hold
    // after it.
    const bool initialized = agent.runtime && agent.runtime->initialized;
    std::optional<Instant> deadline;
    // An attempt accepted by a runtime that is still starting gets no deadline, so start-up time
    // is not charged to the function. on_initialized sets the deadline later.
    if (initialized) deadline = deadline_after(agent.now(), assignment.timeout_ms);
    if (agent.runtime) agent.runtime->remember_delivered(message.attempt_id);
    log(LogLevel::Info, "accepted assignment into function runtime",
        {{"attempt_id", std::string_view(message.attempt_id)}, {"function", std::string_view(assignment.function)}});
    // The record is made only after a successful delivery. From here on, outputs, call results and
    // uploads for this attempt find it by id, and the ones that find none are dropped. The
    // deadline may still be empty, and both flags start out false.
    agent.executions.insert_or_assign(message.attempt_id,
                                      ExecutionRecord{std::move(assignment), deadline, false, false});
    co_return;
  }
  const std::string error = delivered.error().text();
  std::string why = "write assignment to persistent function runtime: " + error;
  // A failed write counts against the whole runtime, not just this assignment. This attempt was
  // given no record above, so it is reported separately at the end of the function.
  co_await abandon_function_runtime(agent, Reason::RuntimeLost, std::move(why));
  log(LogLevel::Error, "failed to start assigned function runtime",
      {{"error", std::string_view(error)}, {"attempt_id", std::string_view(message.attempt_id)}});
  push_failure(agent, message.attempt_id, message.fence_token, Reason::RuntimeLost, error);
}

rt::awaitable<void> on_call_result_ready(FunctionAgent& agent, inbox::FunctionCallResultReady message) {
  // Erased before any check, so a result that cannot be delivered does not stay marked as in
  // flight when it is replayed.
  agent.inflight_call_results.erase({message.attempt_id, message.watcher_id});
  // The attempt may have ended while its result was being fetched. Nobody waits for the result
  // then, and no acknowledgement is sent.
  if (!agent.executions.contains(message.attempt_id)) co_return;
  const std::string_view attempt_id = message.attempt_id;
  const std::string_view watcher_id = message.watcher_id;
  // A text in place of a result means that fetching it failed, as read_blob_function_call_result
  // reports it. The attempt keeps running and no acknowledgement goes out.
  if (auto* text = std::get_if<std::string>(&message.result)) {
    log(LogLevel::Warn, "failed to materialize function-call result; result will be replayed",
        {{"attempt_id", attempt_id}, {"watcher_id", watcher_id}, {"message", std::string_view(*text)}});
    co_return;
  }
  if (!agent.runtime) {
    log(LogLevel::Warn, "cannot deliver function-call result without a function runtime",
        {{"attempt_id", attempt_id}, {"watcher_id", watcher_id}});
    co_return;
  }
  auto& result = std::get<AgentFunctionCallResult>(message.result);
  // Built before the result is moved into the runtime input, which would leave its ids empty. It
  // is pushed only after delivery succeeds, because acknowledging earlier could lose a result the
  // runtime never received.
  event::FunctionCallResultAck ack{result.attempt_id, result.fence_token, result.watcher_id};
  RuntimeInput input = input::CallResult{std::move(result)};
  auto delivered =
      co_await deliver_embedded_runtime_input(agent.runtime->input_sender, std::move(input), agent.config.request_timeout);
  if (!delivered) {
    log(LogLevel::Warn, "failed to deliver function-call result; result will be replayed",
        {{"error", std::string_view(delivered.error().text())}, {"attempt_id", attempt_id}, {"watcher_id", watcher_id}});
    co_return;
  }
  push_agent_event(agent, std::move(ack));
}

void on_output_uploaded(FunctionAgent& agent, inbox::OutputUploaded message) {
  // The record stays in place during the upload, so a missing one means the attempt ended in the
  // meantime and the outcome is dropped.
  const auto it = agent.executions.find(message.attempt_id);
  if (it == agent.executions.end()) return;
  // Read before the erase, which destroys the record holding it. Erasing before the event is
  // pushed means an attempt ends once: a second outcome for the same id finds nothing.
  const std::uint64_t fence_token = it->second.assignment.fence_token;
  agent.executions.erase(it);
  if (auto* text = std::get_if<std::string>(&message.outcome)) {
    push_failure(agent, std::move(message.attempt_id), fence_token, Reason::InternalError, std::move(*text));
    return;
  }
  push_agent_event(agent, event::Result{AttemptSucceeded{std::move(message.attempt_id), fence_token,
                                                         std::move(std::get<AgentResultValue>(message.outcome))}});
}

void on_initialized(FunctionAgent& agent) {
  if (!agent.runtime) return;  // an output of a runtime already let go
  // A repeated message must not restart the deadlines below, which would give running attempts
  // extra time.
  if (agent.runtime->initialized) {
    log(LogLevel::Warn, "function runtime repeated its initialized message");
    return;
  }
  agent.runtime->initialized = true;
  // The start-up limit no longer applies. With initialized set, later assignments are delivered
  // under the configured request timeout and get a deadline at once.
  agent.runtime->initialization_deadline.reset();
  const Instant now = agent.now();
  // Attempts accepted during start-up begin their own time now: with timeout_ms at 60000, each
  // ends 60 s from this moment however long ago it was delivered. Paused ones keep having no
  // deadline.
  for (auto& [id, record] : agent.executions)
    if (!record.timeout_paused) record.deadline = deadline_after(now, record.assignment.timeout_ms);
  log(LogLevel::Info, "persistent function runtime initialized");
}

// Starts the full timeout again from now. A paused record is left alone, so progress reported
// during a suspension or an upload does not bring a deadline back.
void refresh_deadline(const FunctionAgent& agent, ExecutionRecord& record) {
  if (!record.timeout_paused) record.deadline = deadline_after(agent.now(), record.assignment.timeout_ms);
}

// Grants the whole timeout again, not what was left at the suspension. With timeout_ms at 30000,
// an attempt suspended after 29 s has 30 s once it resumes.
void resume_deadline(const FunctionAgent& agent, ExecutionRecord& record) {
  record.timeout_paused = false;
  record.deadline = deadline_after(agent.now(), record.assignment.timeout_ms);
}

void start_upload(FunctionAgent& agent, const std::string& attempt_id, ExecutionRecord& record, ValueResult value) {
  // A second value for the same attempt would start a second upload, so the first one wins.
  if (record.output_pending) {
    log(LogLevel::Warn, "function runtime repeated a completed value", {{"attempt_id", std::string_view(attempt_id)}});
    return;
  }
  // The function has finished, so upload time is not counted against it. Pausing as well as
  // clearing the deadline matters, because a later progress message would otherwise set a new one
  // through refresh_deadline.
  record.timeout_paused = true;
  record.output_pending = true;
  record.deadline.reset();
  FunctionOutput output{attempt_id, record.assignment.fence_token, std::move(value.output_base64),
                        std::move(value.metadata_base64), std::move(value.content_type)};
  // The upload runs apart from the main task, which goes on handling messages meanwhile. The
  // record stays in executions until the OutputUploaded message arrives, and supplies the fence
  // token for the final event.
  agent.io_tasks.spawn("function output upload",
                       run_function_output_upload_task(agent.function_service_client, agent.transfer_client,
                                                       agent.config.agent_id, agent.config.incarnation,
                                                       std::move(output), agent.inbox_sender));
}

// Removes the record, handing back its fence token when there was one.
std::optional<std::uint64_t> take_record(FunctionAgent& agent, const std::string& attempt_id) {
  const auto it = agent.executions.find(attempt_id);
  if (it == agent.executions.end()) return std::nullopt;
  // The token is copied out first, since the erase destroys the record and invalidates the
  // iterator.
  const std::uint64_t fence_token = it->second.assignment.fence_token;
  agent.executions.erase(it);
  return fence_token;
}

void on_completed(FunctionAgent& agent, output::Success done) {
  // A raw value has to be uploaded before the attempt counts as succeeded, so its record is kept.
  // Other kinds of result end the attempt right here.
  if (auto* value = std::get_if<ValueResult>(&done.result)) {
    const auto it = agent.executions.find(done.attempt_id);
    if (it != agent.executions.end()) start_upload(agent, done.attempt_id, it->second, std::move(*value));
    return;
  }
  // Taken before the kind of result is checked, so a refused result ends the attempt just as an
  // accepted one does. A completion for an unknown or already finished attempt is dropped.
  const auto fence_token = take_record(agent, done.attempt_id);
  if (!fence_token) return;
  // Uploaded values are made by this agent's own upload task, so one that comes from the runtime
  // is reported as a failure instead of being passed on.
  if (std::holds_alternative<UploadedValueResult>(done.result)) {
    push_failure(agent, std::move(done.attempt_id), *fence_token, Reason::RuntimeLost,
                 "function runtime emitted a service-only uploaded value");
    return;
  }
  push_agent_event(agent, event::Result{AttemptSucceeded{std::move(done.attempt_id), *fence_token, std::move(done.result)}});
}

rt::awaitable<void> on_runtime_output(FunctionAgent& agent, RuntimeOutput out) {
  // Handled ahead of the check below, because this is the one output allowed before
  // initialization.
  if (std::holds_alternative<output::Initialized>(out)) {
    on_initialized(agent);
    co_return;
  }
  // Other output at this stage breaks the protocol, so the runtime as a whole is given up, not
  // just the attempt named in the output.
  if (!agent.runtime || !agent.runtime->initialized) {
    std::string why = "function runtime emitted output before initialization completed";
    co_await abandon_function_runtime(agent, Reason::RuntimeLost, std::move(why));
    co_return;
  }
  // Gives a pointer into executions, valid only until that record is erased. Outputs for attempts
  // without a record are ignored in the branches below.
  auto record_of = [&agent](const std::string& id) -> ExecutionRecord* {
    const auto it = agent.executions.find(id);
    return it == agent.executions.end() ? nullptr : &it->second;
  };
  if (auto* o = std::get_if<output::Suspend>(&out)) {
    if (auto* r = record_of(o->attempt_id)) {
      // Both are needed: clearing the deadline stops the clock, and the flag keeps on_initialized
      // and refresh_deadline from starting it again before a resume.
      r->timeout_paused = true;
      r->deadline.reset();
    }
  } else if (auto* o = std::get_if<output::Resume>(&out)) {
    if (auto* r = record_of(o->attempt_id)) resume_deadline(agent, *r);
  } else if (auto* o = std::get_if<output::Progress>(&out)) {
    if (auto* r = record_of(o->attempt_id)) {
      // Progress is a sign of life, so an attempt that keeps reporting can run longer than
      // timeout_ms in total.
      refresh_deadline(agent, *r);
      push_agent_event(agent, event::Progress{o->attempt_id, r->assignment.fence_token, std::move(o->message)});
    }
  } else if (auto* o = std::get_if<output::FunctionCall>(&out)) {
    // The fence token is looked up while attempt_id is still intact, then the id is moved into the
    // event. Without a token the call is dropped, so an attempt that is over starts no new calls.
    if (const auto fence = lookup_active_fence_token(agent, o->attempt_id))
      push_agent_event(agent, event::FunctionCall{std::move(o->attempt_id), *fence, o->history_sequence,
                                                  std::move(o->watcher_id), std::move(o->updates), o->timeout_ms});
  } else if (auto* o = std::get_if<output::RequestState>(&out)) {
    if (const auto fence = lookup_active_fence_token(agent, o->attempt_id))
      push_agent_event(agent, event::RequestState{std::move(o->attempt_id), *fence, o->history_sequence,
                                                  std::move(o->operation_id), std::move(o->operation)});
  } else if (auto* o = std::get_if<output::Success>(&out)) {
    on_completed(agent, std::move(*o));
  } else if (auto* o = std::get_if<output::Failure>(&out)) {
    // Taking the record first means that a failure arriving after the attempt has ended produces
    // no second result event.
    if (const auto fence = take_record(agent, o->attempt_id))
      push_failure(agent, std::move(o->attempt_id), *fence, o->reason, std::move(o->message));
  }
}

}  // namespace

// Each handler is awaited to its end before this returns. The message is owned here and its parts
// are moved out, so a handler keeps what it needs across its own suspensions.
rt::awaitable<void> handle_runtime_message(FunctionAgent& agent, AgentRuntimeInput message) {
  if (auto* m = std::get_if<inbox::RuntimeOutput>(&message)) {
    co_await on_runtime_output(agent, std::move(m->output));
  } else if (auto* m = std::get_if<inbox::RuntimeStopped>(&message)) {
    co_await abandon_function_runtime(agent, Reason::RuntimeLost, std::move(m->message));
  } else if (auto* m = std::get_if<inbox::AssignmentPrepared>(&message)) {
    co_await on_assignment_prepared(agent, std::move(*m));
  } else if (auto* m = std::get_if<inbox::FunctionCallResultReady>(&message)) {
    co_await on_call_result_ready(agent, std::move(*m));
  } else if (auto* m = std::get_if<inbox::OutputUploaded>(&message)) {
    on_output_uploaded(agent, std::move(*m));
  }
}

// Runs as a task of its own, with its arguments by value. It reports to the inbox whether or not
// the download worked, because on_call_result_ready clears the in-flight mark only when that
// message arrives.
rt::awaitable<void> read_blob_function_call_result(AgentFunctionCallResult result, std::string attempt_id,
                                                   std::string watcher_id, ObjectTransferClient transfer,
                                                   QueueSender<AgentRuntimeInput> inbox) {
  inbox::FunctionCallResultReady report{std::move(attempt_id), std::move(watcher_id), std::string()};
  auto* success = std::get_if<LiveCallSucceeded>(&result.payload);
  std::optional<AgentError> failed;
  // Failed calls and successes without a blob need no download and are passed on unchanged.
  if (success && success->blob) {
    if (!success->read) {
      failed = AgentError::message("blob function-call result has no read capability");
    } else {
      // The plan is moved out and the field reset, so the result handed to the runtime no longer
      // carries the means to read the blob.
      AgentReadPlan plan = std::move(*success->read);
      success->read.reset();
      auto bytes = co_await download_function_input(std::move(plan), transfer, *success->blob);
      // The downloaded bytes take the place of an inline output, in the base64 form that field
      // holds.
      if (bytes)
        success->output_base64 = codec::base64_encode(*bytes);
      else
        failed = std::move(bytes.error());
    }
  }
  // The full text keeps the whole chain of causes, which text() would cut down to the outermost
  // message.
  if (failed)
    report.result = "download function-call result: " + failed->full_text();
  else
    report.result = std::move(result);
  AgentRuntimeInput message = std::move(report);
  co_await inbox.send(std::move(message));  // a closed inbox: the agent is gone
}

}  // namespace cloud::agent
