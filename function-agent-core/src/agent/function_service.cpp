#include "agent/function_service.h"

#include "foundation/text/reason_phrase.h"
#include "foundation/text/utf8.h"

namespace cloud::agent {

std::string agent_path(std::string_view agent_id, std::string_view rest) {
  return "internal/v1/agents/" + url::encode_path_segment(agent_id) + "/" + std::string(rest);
}

std::string attempt_path(std::string_view agent_id, std::string_view attempt_id, std::string_view rest) {
  return agent_path(agent_id, "attempts/" + url::encode_path_segment(attempt_id) + "/" + std::string(rest));
}

std::string status_text(int status) {
  const auto code = status >= 0 && status <= 0xFFFF ? static_cast<std::uint16_t>(status) : std::uint16_t{0};
  return std::to_string(status) + " " + std::string(text::reason_phrase(code));
}

http::awaitable<std::expected<std::string, AgentError>> post_to_function_service(const FunctionServiceClient& client,
                                                                                 std::string relative_path,
                                                                                 std::string body) {
  auto target = url::Url::parse(relative_path, client.base);
  if (!target)
    co_return std::unexpected(AgentError::message(std::string(url::describe(target.error())))
                                  .with_context("join Function Service agent path"));
  http::Request request("POST", target->href(),
                        {{"Authorization", "Bearer " + client.registration_token},
                         {"Content-Type", "application/json"}},
                        std::move(body));
  request.timeout = client.timeout;
  request.max_redirects = 0;
  auto answer = co_await client.http.send(std::move(request));
  if (!answer)
    co_return std::unexpected(
        AgentError::message(answer.error().full_text()).with_context("send request to Function Service"));
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  std::string inner = status_text(answer->status) + ": " + text::to_utf8_lossy(answer->body);
  if (answer->status == 410) co_return std::unexpected(AgentError::fenced(inner));
  co_return std::unexpected(AgentError::message("Function Service returned " + inner));
}

}  // namespace cloud::agent
