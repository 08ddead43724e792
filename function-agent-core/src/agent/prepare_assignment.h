// Prepares a newly offered assignment before it reaches the runner: its
// secrets resolved, its application code and blob-backed inputs fetched and
// put in as base64. The agent core sends the outcome on to the runtime.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "credentials/secret_resolution.h"
#include "transfer/download.h"
#include "wire/assignment.h"

namespace cloud::agent {

struct PreparedAssignment {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::variant<AgentAssignment, PreparationFailure> outcome;
};

// `secrets` is null when the agent has no Secret Service client. Never fails:
// a failure is the outcome.
http::awaitable<PreparedAssignment> prepare_assignment(AgentAssignment assignment, const SecretServiceClient* secrets,
                                                       const ObjectTransferClient& transfer);

}  // namespace cloud::agent
