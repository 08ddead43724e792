#include "agent/agent_heartbeat.h"

#include "agent/prepare_assignment.h"
#include "agent/registration.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

// Owns copies of everything it needs; reports once through the inbox.
rt::awaitable<void> prepare_and_report(AgentAssignment assignment, std::shared_ptr<const SecretServiceClient> secrets,
                                       ObjectTransferClient transfer, QueueSender<AgentRuntimeInput> inbox) {
  PreparedAssignment prepared = co_await prepare_assignment(std::move(assignment), secrets.get(), transfer);
  // Named: GCC 12 mishandles class temporaries built inside a co_await.
  AgentRuntimeInput report(
      inbox::AssignmentPrepared{std::move(prepared.attempt_id), std::move(prepared.outcome), prepared.fence_token});
  co_await inbox.send(std::move(report));
}

void offer_call_result(FunctionAgent& agent, AgentFunctionCallResult& result) {
  if (agent.outbox.holds_call_result_ack(result.attempt_id, result.fence_token, result.watcher_id)) return;
  if (agent.outbox.full()) return;
  if (!agent.executions.contains(result.attempt_id)) {
    log_event({LogLevel::Warn,
               kAgentTarget,
               "cannot deliver function-call result without an active attempt",
               {{"attempt_id", std::string_view(result.attempt_id)}, {"watcher_id", std::string_view(result.watcher_id)}}});
    return;
  }
  if (!agent.inflight_call_results.emplace(result.attempt_id, result.watcher_id).second) return;
  std::string attempt_id = result.attempt_id;
  std::string watcher_id = result.watcher_id;
  agent.io_tasks.spawn("function-call result delivery",
                       read_blob_function_call_result(std::move(result), std::move(attempt_id), std::move(watcher_id),
                                                      agent.transfer_client, agent.inbox_sender));
}

rt::awaitable<void> deliver_state_result(FunctionAgent& agent, AgentRequestStateResult result) {
  if (agent.outbox.holds_request_state_result_ack(result.attempt_id, result.fence_token, result.operation_id)) co_return;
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
  push_agent_event(agent, event::RequestStateResultAck{attempt_id, fence_token, operation_id});
}

void offer_assignment(FunctionAgent& agent, AgentAssignment& assignment) {
  if (agent.executions.contains(assignment.attempt_id) || agent.pending_assignments.contains(assignment.attempt_id))
    return;
  agent.pending_assignments.emplace(assignment.attempt_id, assignment.fence_token);
  agent.io_tasks.spawn("assignment preparation",
                       prepare_and_report(std::move(assignment), agent.secret_service_client, agent.transfer_client,
                                          agent.inbox_sender));
}

}  // namespace

std::vector<AgentActiveAttempt> active_attempts(const FunctionAgent& agent) {
  std::vector<AgentActiveAttempt> active;
  active.reserve(agent.executions.size() + agent.pending_assignments.size());
  for (const auto& [id, record] : agent.executions) active.push_back({id, record.assignment.fence_token});
  for (const auto& [id, fence_token] : agent.pending_assignments) active.push_back({id, fence_token});
  return active;
}

rt::awaitable<void> apply_heartbeat_response(FunctionAgent& agent, AgentHeartbeatResponse answer) {
  agent.outbox.acknowledge(answer.acknowledged_event_sequence);
  for (const auto& rejection : answer.rejected_events)
    log_event({LogLevel::Warn,
               kAgentTarget,
               "Function Service rejected function-agent event",
               {{"sequence", rejection.sequence}, {"reason", std::string_view(rejection.reason)}}});
  for (auto& result : answer.function_call_results) offer_call_result(agent, result);
  for (auto& result : answer.request_state_results) co_await deliver_state_result(agent, std::move(result));
  for (auto& assignment : answer.assignments) offer_assignment(agent, assignment);
}

rt::awaitable<std::expected<void, AgentError>> send_agent_heartbeat(FunctionAgent& agent) {
  const auto active = active_attempts(agent);
  const std::uint32_t slots =
      agent.runtime ? available_slots(agent.max_concurrency, active.size(), agent.config.max_outbox_events,
                                      agent.outbox.size(), agent.config.max_events_per_heartbeat)
                    : 0;
  auto body = agent.outbox.heartbeat_body(slots, active, agent.config.max_events_per_heartbeat);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = co_await exchange_heartbeat(agent.function_service_client, agent.config.agent_id, std::move(*body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_await apply_heartbeat_response(agent, std::move(*answer));
  co_return std::expected<void, AgentError>{};
}

}  // namespace cloud::agent
