// Registering the agent with the Function Service: the same body sent up to
// `attempts` times with a fixed pause, until an answer, a fence or an answer
// that cannot be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>

#include "agent/function_service.h"
#include "wire/wire_rules.h"

namespace cloud::agent {

inline constexpr std::string_view kAgentTarget = "quillmarsh_function_agent_core::agent";

struct RegisterAgentRequest {
  std::string agent_id;
  std::string incarnation;
  text::SecretText registration_token;
  std::string credential_public_key;
};

struct RegisterAgentResponse {
  std::uint32_t protocol_version = 0;
  std::string agent_id;
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t next_event_sequence = 0;
  std::string sandbox_id;
  std::string application;
  std::string application_version;
  std::string function;
  std::string namespace_;
  std::uint32_t max_concurrency = 0;
};

// A fence and an unreadable 2xx answer end it at once; every other failure
// is logged at WARN and tried again after `retry`, and the last one is
// returned when the attempts are used up.
http::awaitable<std::expected<RegisterAgentResponse, AgentError>> register_function_agent(
    const FunctionServiceClient& client, RegisterAgentRequest request, std::uint64_t attempts,
    std::chrono::nanoseconds retry);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::RegisterAgentRequest> {
  static constexpr std::string_view name = "struct RegisterAgentRequest";
  static constexpr auto fields = std::tuple{
      field<&agent::RegisterAgentRequest::agent_id>("agent_id"),
      field<&agent::RegisterAgentRequest::incarnation>("incarnation"),
      field<&agent::RegisterAgentRequest::registration_token>("registration_token"),
      field<&agent::RegisterAgentRequest::credential_public_key>("credential_public_key"),
  };
};

template <>
struct Record<agent::RegisterAgentResponse> {
  static constexpr std::string_view name = "struct RegisterAgentResponse";
  static constexpr auto fields = std::tuple{
      field<&agent::RegisterAgentResponse::protocol_version>("protocol_version").required(),
      field<&agent::RegisterAgentResponse::agent_id>("agent_id").required(),
      field<&agent::RegisterAgentResponse::lease_expires_at_ms>("lease_expires_at_ms").required(),
      field<&agent::RegisterAgentResponse::next_event_sequence>("next_event_sequence").required(),
      field<&agent::RegisterAgentResponse::sandbox_id>("sandbox_id").required(),
      field<&agent::RegisterAgentResponse::application>("application").required(),
      field<&agent::RegisterAgentResponse::application_version>("application_version").required(),
      field<&agent::RegisterAgentResponse::function>("function").required(),
      field<&agent::RegisterAgentResponse::namespace_>("namespace").required(),
      field<&agent::RegisterAgentResponse::max_concurrency>("max_concurrency").required(),
  };
};

}  // namespace cloud::json
