/*
 * Builds the agent so that the steps reporting an error come before the runtime loop starts: the
 * settings check, the workload identity, then the Secret Service URL if one is configured. After
 * that the settings move into the agent, its clients are filled in from them, and the started loop
 * is split between the agent, which keeps the runtime, and the caller, who gets the handle.
 */
#include "agent/new_function_agent.h"

namespace cloud::agent {

std::expected<std::pair<FunctionAgent, EmbeddedRuntimeHandle>, AgentError> new_function_agent(
    FunctionAgentConfig config) {
  if (auto checked = check_function_agent_config(config); !checked) return std::unexpected(std::move(checked.error()));
  auto identity = WorkloadIdentity::create();
  if (!identity) return std::unexpected(std::move(identity.error()));
  std::shared_ptr<const SecretServiceClient> secrets;
  if (config.secret_service) {
    auto resolve_url = secret_service_resolve_url(config.secret_service->workload_url);
    if (!resolve_url) return std::unexpected(std::move(resolve_url.error()));
    // Takes a copy of the identity, which is moved into the agent further down.
    secrets = std::make_shared<const SecretServiceClient>(SecretServiceClient{
        std::move(*resolve_url), config.secret_service->credential_request_timeout, http::Client(), *identity});
  }
  // Leaves `config` moved from, so the settings are read through `agent.config` from here on.
  FunctionAgent agent(std::move(config));
  agent.workload_identity = std::move(*identity);
  agent.secret_service_client = std::move(secrets);
  agent.function_service_client = FunctionServiceClient{agent.config.function_service_url,
                                                        agent.config.registration_token, http::Client(),
                                                        agent.config.request_timeout};
  agent.transfer_client = ObjectTransferClient{http::Client(), agent.config.io_transfer_timeout};
  auto [runtime, handle] = start_embedded_runtime(agent.config.max_outbox_events, agent.inbox_sender);
  agent.runtime.emplace(std::move(runtime));
  return std::pair<FunctionAgent, EmbeddedRuntimeHandle>(std::move(agent), std::move(handle));
}

}  // namespace cloud::agent
