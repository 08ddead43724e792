// The function agent's fourteen settings and the checks a configuration
// passes before anything of the agent is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent_error.h"
#include "foundation/text/secret_text.h"
#include "foundation/url/url.h"

namespace cloud::agent {

struct SecretServiceSetting {
  url::Url workload_url;
  std::chrono::nanoseconds credential_request_timeout{};
};

struct FunctionAgentConfig {
  url::Url function_service_url;
  // As given: the parser turns "https:host" into "https://host/", and the
  // origin check must still see the missing slash.
  std::string function_service_url_text;
  text::SecretText registration_token;
  std::string agent_id;
  std::string incarnation;
  std::optional<SecretServiceSetting> secret_service;
  std::chrono::nanoseconds heartbeat_interval{};
  std::chrono::nanoseconds request_timeout{};
  std::chrono::nanoseconds io_transfer_timeout{};
  std::chrono::nanoseconds registration_retry{};
  std::chrono::nanoseconds shutdown_timeout{};
  std::uint64_t registration_attempts = 0;
  std::uint64_t max_events_per_heartbeat = 0;
  std::uint64_t max_outbox_events = 0;
};

// Exact: seconds = ms / 1000, the rest in nanoseconds.
std::chrono::nanoseconds duration_from_ms(std::uint64_t ms);

// The settings checks in their fixed order; the first that fails decides.
std::expected<void, AgentError> check_function_agent_config(const FunctionAgentConfig& config);

// The Secret Service resolve URL: "workload/v1/resolve" resolved against
// the base (its last segment replaced unless the path ends in '/').
std::expected<std::string, AgentError> secret_service_resolve_url(const url::Url& base);

}  // namespace cloud::agent
