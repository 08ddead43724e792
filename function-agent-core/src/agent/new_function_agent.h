// Building a function agent from its settings: checked, given its workload
// identity, HTTP clients and queues, and its embedded runtime loop started.
// No network I/O; registration is the main task's first step.
#pragma once

#include <expected>
#include <utility>

#include "agent/function_agent.h"

namespace cloud::agent {

// Must run where tasks may be spawned on the runtime. On failure nothing was
// started.
std::expected<std::pair<FunctionAgent, EmbeddedRuntimeHandle>, AgentError> new_function_agent(
    FunctionAgentConfig config);

}  // namespace cloud::agent
