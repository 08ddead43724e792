// The agent's main task: registration and its checks, then one loop over
// the heartbeat timer, the inbox, the I/O tasks and the termination signals
// until a signal, fencing or a broken invariant ends it.
#pragma once

#include <expected>

#include "agent/function_agent.h"

namespace cloud::agent {

inline constexpr std::uint32_t kAgentProtocolVersion = 3;
inline constexpr std::string_view kPythonAgentTarget = "_cloud_sdk::function_agent";

// Success after a requested shutdown; otherwise the registration error, a
// failed check, the fence of a heartbeat, or a broken invariant.
rt::awaitable<std::expected<void, AgentError>> run_function_agent(FunctionAgent agent);

// The outbox slots spoken for: its events, and one for each outstanding
// execution, preparation and delivery, for the event it may still push.
// Saturates.
std::uint64_t inbox_reserve(const FunctionAgent& agent);

// Whether the inbox may be read: the reserve (at least 1) is within the
// outbox's capacity.
bool inbox_admits(const FunctionAgent& agent);

// Drops every execution without an event and stops the runtime within
// shutdown_timeout.
rt::awaitable<void> stop_active_executions(FunctionAgent& agent);

// The Python class's agent task: runs the agent to its end and logs an
// error ending at ERROR.
rt::awaitable<void> run_embedded_agent_task(FunctionAgent agent);

}  // namespace cloud::agent
