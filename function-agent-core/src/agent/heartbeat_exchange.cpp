#include "agent/heartbeat_exchange.h"

namespace cloud::agent {

http::awaitable<std::expected<AgentHeartbeatResponse, AgentError>> exchange_heartbeat(
    const FunctionServiceClient& client, std::string_view agent_id, std::string body) {
  auto answer = co_await post_to_function_service(client, agent_path(agent_id, "heartbeat"), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_function_service_answer<AgentHeartbeatResponse>(*answer);
}

}  // namespace cloud::agent
