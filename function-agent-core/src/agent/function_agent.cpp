/*
 * Sets up the agent's state and holds the helpers that keep its records in step: the bounded
 * memory of delivered attempts, the entry of events into the outbox, and the fence token lookup. A
 * failed push goes into fatal_error instead of back to the caller.
 */
#include "agent/function_agent.h"

#include "agent/registration.h"
#include "runtime/agent_log.h"

namespace cloud::agent {

// `config` is declared before `outbox` and so is built first; the outbox must read from it,
// because `settings` has already been moved from.
FunctionAgent::FunctionAgent(FunctionAgentConfig settings)
    : config(std::move(settings)), outbox(config.max_outbox_events, config.incarnation) {
  std::tie(inbox_sender, inbox_receiver) = make_queue<AgentRuntimeInput>(config.max_outbox_events);
}

void EmbeddedRuntime::remember_delivered(const std::string& attempt_id) {
  // A repeated id keeps its old place, so the set and the queue hold the same ids and evicting the
  // oldest removes it from both.
  if (!delivered_attempts.insert(attempt_id).second) return;
  delivered_order.push_back(attempt_id);
  while (delivered_order.size() > kFinishedAttemptMemory) {
    delivered_attempts.erase(delivered_order.front());
    delivered_order.pop_front();
  }
}

void push_agent_event(FunctionAgent& agent, AgentEventPayload payload) {
  // Taken before the payload is moved into the outbox, as both outcomes below need it.
  const std::string attempt_id = event_attempt(payload).first;
  auto pushed = agent.outbox.push(std::move(payload));
  if (!pushed) {
    if (!agent.fatal_error) agent.fatal_error = std::move(pushed.error());
    return;
  }
  if (*pushed == PushOutcome::ReplacedByFailure) {
    // Its failure is reported: nothing more may come of the attempt.
    agent.executions.erase(attempt_id);
  } else if (*pushed == PushOutcome::Dropped) {
    log_event({LogLevel::Warn,
               kAgentTarget,
               "dropped function-agent event that exceeds the heartbeat body limit",
               {{"attempt_id", std::string_view(attempt_id)}}});
  }
}

std::optional<std::uint64_t> lookup_active_fence_token(const FunctionAgent& agent, std::string_view attempt_id) {
  const auto it = agent.executions.find(std::string(attempt_id));
  if (it == agent.executions.end()) return std::nullopt;
  return it->second.assignment.fence_token;
}

}  // namespace cloud::agent
