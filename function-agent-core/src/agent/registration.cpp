#include "agent/registration.h"

#include "foundation/runtime/runtime.h"
#include "runtime/agent_log.h"

namespace cloud::agent {

http::awaitable<std::expected<RegisterAgentResponse, AgentError>> register_function_agent(
    const FunctionServiceClient& client, RegisterAgentRequest request, std::uint64_t attempts,
    std::chrono::nanoseconds retry) {
  const std::string body = json::to_string(request);
  std::expected<RegisterAgentResponse, AgentError> last =
      std::unexpected(AgentError::message("function-agent registration failed"));
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    bool answered = false;
    auto answer = co_await post_to_function_service(client, "internal/v1/agents/register", body, &answered);
    if (answer) co_return decode_function_service_answer<RegisterAgentResponse>(*answer);
    // A fence, and a 2xx answer that cannot be read, are final.
    if (answered || answer.error().is_fenced()) co_return std::unexpected(std::move(answer.error()));
    log_event({LogLevel::Warn,
               kAgentTarget,
               "function-agent registration attempt failed",
               {{"error", std::string_view(answer.error().text())}, {"attempt", attempt}, {"max_attempts", attempts}}});
    last = std::unexpected(std::move(answer.error()));
    if (attempt < attempts) co_await rt::sleep(retry);
  }
  co_return last;
}

}  // namespace cloud::agent
