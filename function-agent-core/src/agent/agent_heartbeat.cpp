/*
 * Builds a heartbeat from the agent's state, exchanges it with the Function Service and applies
 * the answer to that same state. Call results and assignments become background tasks whose
 * reports return through the inbox, while request-state results are awaited in place and
 * acknowledged through the outbox. The outbox, the executions, the pending assignments and the
 * in-flight call results are shared with the main loop, whose inbox limit counts all four. The
 * acknowledgement must be applied first, because the later steps depend on the outbox room it
 * frees.
 */
#include "agent/agent_heartbeat.h"

#include "agent/agent_main_loop.h"
#include "agent/prepare_assignment.h"
#include "agent/registration.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

// Owns copies of everything it needs; reports once through the inbox.
rt::awaitable<void> prepare_and_report(AgentAssignment assignment, std::shared_ptr<const SecretServiceClient> secrets,
                                       ObjectTransferClient transfer, QueueSender<AgentRuntimeInput> inbox) {
  // `secrets` is passed on as a raw pointer; the shared_ptr parameter lives in this coroutine's
  // frame and keeps the client alive while the preparation is suspended.
  PreparedAssignment prepared = co_await prepare_assignment(std::move(assignment), secrets.get(), transfer);
  // Named: GCC 12 mishandles class temporaries built inside a co_await.
  AgentRuntimeInput report(
      inbox::AssignmentPrepared{std::move(prepared.attempt_id), std::move(prepared.outcome), prepared.fence_token});
  // Sent without a deadline, so a full inbox holds this task until there is room. The attempt
  // stays in `pending_assignments` meanwhile and keeps its place in the reserve.
  co_await inbox.send(std::move(report));
}

void offer_call_result(FunctionAgent& agent, AgentFunctionCallResult& result) {
  // An ack still in the outbox shows that this result was dealt with already, so a replay of it
  // needs no second delivery.
  if (agent.outbox.holds_call_result_ack(result.attempt_id, result.fence_token, result.watcher_id)) return;
  // Left to the replay while the reserve is full (the outbox among it): a
  // delivery beyond it would keep the inbox shut to its own report.
  if (inbox_reserve(agent) >= agent.config.max_outbox_events) return;
  if (!agent.executions.contains(result.attempt_id)) {
    log_event({LogLevel::Warn,
               kAgentTarget,
               "cannot deliver function-call result without an active attempt",
               {{"attempt_id", std::string_view(result.attempt_id)}, {"watcher_id", std::string_view(result.watcher_id)}}});
    return;
  }
  // The set admits one delivery per attempt and watcher: a replay that arrives while the first is
  // still running fails to insert and is dropped. The entry also adds one to `inbox_reserve`.
  if (!agent.inflight_call_results.emplace(result.attempt_id, result.watcher_id).second) return;
  // Copied before the call below, which moves `result`; the order in which arguments are evaluated
  // is unspecified, so copying there could read emptied strings.
  std::string attempt_id = result.attempt_id;
  std::string watcher_id = result.watcher_id;
  agent.io_tasks.spawn("function-call result delivery",
                       read_blob_function_call_result(std::move(result), std::move(attempt_id), std::move(watcher_id),
                                                      agent.transfer_client, agent.inbox_sender));
}

rt::awaitable<void> deliver_state_result(FunctionAgent& agent, AgentRequestStateResult result) {
  if (agent.outbox.holds_request_state_result_ack(result.attempt_id, result.fence_token, result.operation_id)) co_return;
  // A successful delivery ends by pushing an ack, so without a free slot for it the result is not
  // handed over at all.
  if (agent.outbox.full()) co_return;
  const char* skipped = nullptr;
  if (!agent.executions.contains(result.attempt_id))
    skipped = "cannot deliver request-state result without an active attempt";
  else if (!agent.runtime)
    skipped = "cannot deliver request-state result without a function runtime";
  if (skipped) {
    log_event({LogLevel::Warn,
               kAgentTarget,
               skipped,
               {{"attempt_id", std::string_view(result.attempt_id)},
                {"operation_id", std::string_view(result.operation_id)}}});
    co_return;
  }
  // The ack and the warning need these three after `result` has been moved into the runtime input.
  const std::string attempt_id = result.attempt_id;
  const std::string operation_id = result.operation_id;
  const std::uint64_t fence_token = result.fence_token;
  RuntimeInput input(input::RequestStateResult{std::move(result)});
  auto delivered =
      co_await deliver_embedded_runtime_input(agent.runtime->input_sender, std::move(input), agent.config.request_timeout);
  if (!delivered) {
    log_event({LogLevel::Warn,
               kAgentTarget,
               "failed to deliver request-state result; result will be replayed",
               {{"error", std::string_view(delivered.error().text())},
                {"attempt_id", std::string_view(attempt_id)},
                {"operation_id", std::string_view(operation_id)}}});
    co_return;
  }
  // Pushed only after delivery succeeded; a failed one leaves no ack behind, which is what lets
  // the replay through the check at the top.
  push_agent_event(agent, event::RequestStateResultAck{attempt_id, fence_token, operation_id});
}

// New attempts up to the slots this heartbeat offered; the rest are refused:
// not held, so not listed as active, and free to be offered again. Each one
// held waits for an inbox slot, so holding more than was offered could keep
// the inbox shut for good.
void offer_assignments(FunctionAgent& agent, std::vector<AgentAssignment>& assignments, std::uint32_t slots) {
  // With 2 slots and 5 assignments, one of them already held, `fresh` ends at 4 and `taken` at 2,
  // so the warning reports 2 refused.
  std::uint64_t fresh = 0;
  std::uint64_t taken = 0;
  for (auto& assignment : assignments) {
    if (agent.executions.contains(assignment.attempt_id) || agent.pending_assignments.contains(assignment.attempt_id))
      continue;  // a repeated offer
    // The runtime had it and admits no attempt twice: running nothing, the
    // agent has no result to report for it.
    if (agent.runtime && agent.runtime->delivered_attempts.contains(assignment.attempt_id)) continue;
    ++fresh;
    if (taken == slots) continue;
    ++taken;
    // Recorded before the task starts and before `assignment` is moved. A second copy of the
    // attempt later in the same answer then counts as a repeated offer.
    agent.pending_assignments.emplace(assignment.attempt_id, assignment.fence_token);
    agent.io_tasks.spawn("assignment preparation",
                         prepare_and_report(std::move(assignment), agent.secret_service_client, agent.transfer_client,
                                            agent.inbox_sender));
  }
  if (fresh > taken)
    log_event({LogLevel::Warn,
               kAgentTarget,
               "Function Service offered more assignments than available slots",
               {{"assignments", fresh}, {"available_slots", std::uint64_t{slots}}, {"refused", fresh - taken}}});
}

}  // namespace

std::vector<AgentActiveAttempt> active_attempts(const FunctionAgent& agent) {
  std::vector<AgentActiveAttempt> active;
  active.reserve(agent.executions.size() + agent.pending_assignments.size());
  for (const auto& [id, record] : agent.executions) active.push_back({id, record.assignment.fence_token});
  for (const auto& [id, fence_token] : agent.pending_assignments) active.push_back({id, fence_token});
  return active;
}

rt::awaitable<void> apply_heartbeat_response(FunctionAgent& agent, AgentHeartbeatResponse answer,
                                             std::uint32_t offered_slots) {
  // Done first because trimming the outbox lowers both `inbox_reserve` and the fill that
  // `deliver_state_result` tests; results that would have been skipped can then go out in this
  // same heartbeat.
  if (agent.outbox.acknowledge(answer.acknowledged_event_sequence))
    log_event({LogLevel::Warn,
               kAgentTarget,
               "Function Service acknowledged events that were not sent",
               {{"acknowledged", answer.acknowledged_event_sequence}, {"highest_sent", agent.outbox.carried()}}});
  for (const auto& rejection : answer.rejected_events)
    log_event({LogLevel::Warn,
               kAgentTarget,
               "Function Service rejected function-agent event",
               {{"sequence", rejection.sequence}, {"reason", std::string_view(rejection.reason)}}});
  // Ahead of the assignments: each one taken raises the reserve, and enough of them would leave
  // call results waiting for a replay.
  for (auto& result : answer.function_call_results) offer_call_result(agent, result);
  for (auto& result : answer.request_state_results) co_await deliver_state_result(agent, std::move(result));
  offer_assignments(agent, answer.assignments, offered_slots);
}

rt::awaitable<std::expected<void, AgentError>> send_agent_heartbeat(FunctionAgent& agent) {
  // One snapshot serves both the slot count and the body, so attempts still being prepared use up
  // concurrency just as running ones do.
  const auto active = active_attempts(agent);
  // Without a runtime the offer is 0, and `offer_assignments` then refuses every new attempt.
  const std::uint32_t slots =
      agent.runtime ? available_slots(agent.max_concurrency, active.size(), agent.config.max_outbox_events,
                                      agent.outbox.size(), agent.config.max_events_per_heartbeat)
                    : 0;
  auto body = agent.outbox.heartbeat_body(slots, active, agent.config.max_events_per_heartbeat);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = co_await exchange_heartbeat(agent.function_service_client, agent.config.agent_id, std::move(*body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Gets the same `slots` that went out in the body, so the limit on new attempts is what the
  // service was told, not a figure recomputed after the acknowledgement.
  co_await apply_heartbeat_response(agent, std::move(*answer), slots);
  co_return std::expected<void, AgentError>{};
}

}  // namespace cloud::agent
