// One heartbeat of the running agent: the attempts it holds, the slots it
// offers and the oldest events go out; the answer trims the outbox, and its
// results and new assignments are handed on. Problems with the answer's
// contents are logged and skipped; only the exchange itself fails.
#pragma once

#include <expected>

#include "agent/function_agent.h"
#include "agent/heartbeat_exchange.h"

namespace cloud::agent {

// Fails, with the agent unchanged, when the body cannot be built or the
// exchange fails (AgentError::is_fenced for a 410).
rt::awaitable<std::expected<void, AgentError>> send_agent_heartbeat(FunctionAgent& agent);

// The answer's effects, in order: acknowledgement, rejections, call results,
// request-state results, assignments (no more new ones than the request's
// `offered_slots`).
rt::awaitable<void> apply_heartbeat_response(FunctionAgent& agent, AgentHeartbeatResponse answer,
                                             std::uint32_t offered_slots);

// Executions first, then assignments still being prepared.
std::vector<AgentActiveAttempt> active_attempts(const FunctionAgent& agent);

}  // namespace cloud::agent
