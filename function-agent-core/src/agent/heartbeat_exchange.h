// One heartbeat exchange: the body the outbox built goes to the agent's
// heartbeat path, and the answer comes back decoded. Applying the answer is
// the main task's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "agent/function_service.h"
#include "wire/assignment.h"
#include "wire/heartbeat.h"
#include "wire/platform_results.h"

namespace cloud::agent {

struct AgentHeartbeatResponse {
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t acknowledged_event_sequence = 0;
  std::uint64_t expected_event_sequence = 0;
  std::vector<AgentAssignment> assignments;
  std::vector<AgentFunctionCallResult> function_call_results;
  std::vector<AgentRequestStateResult> request_state_results;
  std::vector<AgentEventRejection> rejected_events;
};

// Fails as post_to_function_service does, or with "decode Function Service
// agent response".
http::awaitable<std::expected<AgentHeartbeatResponse, AgentError>> exchange_heartbeat(
    const FunctionServiceClient& client, std::string_view agent_id, std::string body);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::AgentHeartbeatResponse> {
  static constexpr std::string_view name = "struct AgentHeartbeatResponse";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentHeartbeatResponse::lease_expires_at_ms>("lease_expires_at_ms"),
      field<&agent::AgentHeartbeatResponse::acknowledged_event_sequence>("acknowledged_event_sequence"),
      field<&agent::AgentHeartbeatResponse::expected_event_sequence>("expected_event_sequence"),
      field<&agent::AgentHeartbeatResponse::assignments>("assignments").required(),
      field<&agent::AgentHeartbeatResponse::function_call_results>("function_call_results").defaulted(),
      field<&agent::AgentHeartbeatResponse::request_state_results>("request_state_results").defaulted(),
      field<&agent::AgentHeartbeatResponse::rejected_events>("rejected_events").defaulted(),
  };
};

}  // namespace cloud::json
