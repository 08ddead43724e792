// The one-line text form of a history command, as the replay-mismatch
// message shows the expected and the observed command.
#pragma once

#include <cstdint>
#include <string>

#include "agent_error.h"
#include "wire/history.h"

namespace cloud::agent {

// RequestState { operation: Get { key: "k" } }
std::string command_text(const ExecutionHistoryCommand& command);

// "deterministic replay mismatch at execution-history sequence {}: expected {}, observed {}"
// as a replay-mismatch error.
AgentError replay_mismatch(std::uint64_t sequence, const ExecutionHistoryCommand& expected,
                           const ExecutionHistoryCommand& observed);

}  // namespace cloud::agent
