#include "agent/heartbeat_exchange.h"

namespace cloud::agent {

http::awaitable<std::expected<AgentHeartbeatResponse, AgentError>> exchange_heartbeat(
    const FunctionServiceClient& client, std::string_view agent_id, std::string body) {
  auto answer = co_await post_to_function_service(client, agent_path(agent_id, "heartbeat"), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Assignments in the answer carry credential grants: their bearer tokens
  // are kept wiped once read, and so is the text they came in.
  auto decoded = decode_function_service_answer<AgentHeartbeatResponse>(*answer);
  text::wipe(*answer);
  co_return decoded;
}

}  // namespace cloud::agent
