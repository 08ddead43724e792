#include "agent/function_service.h"

#include "credentials/bearer_header.h"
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
                                                                                 http::Body body,
                                                                                 bool* answered) {
  // The base is a bare origin and every id in the path is one encoded
  // segment, so the path goes after the root slash as built: resolving it
  // would take "%2E%2E" for a dot segment and let an id climb out of place.
  std::string target = client.base.href() + relative_path;
  if (auto joined = url::Url::parse(target); !joined)
    co_return std::unexpected(AgentError::message(std::string(url::describe(joined.error())))
                                  .with_context("join Function Service agent path"));
  http::Request request("POST", std::move(target), {}, std::move(body));
  request.headers.reserve(2);
  add_bearer_authorization(request.headers, client.registration_token.view());
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout = client.timeout;
  request.max_redirects = 0;
  auto answer = co_await client.http.send_streamed(std::move(request));
  if (!answer)
    co_return std::unexpected(
        AgentError::message(answer.error().full_text()).with_context("send request to Function Service"));
  // The status counts once it has arrived: a body cut short afterwards is
  // no transport failure.
  auto read = co_await answer->read_all();
  if (answer->status >= 200 && answer->status <= 299) {
    if (answered) *answered = true;
    if (!read)
      co_return std::unexpected(
          AgentError::message(read.error().full_text()).with_context("decode Function Service agent response"));
    co_return std::move(*read);
  }
  std::string inner = status_text(answer->status) + ": " + (read ? text::to_utf8_lossy(*read) : std::string());
  if (answer->status == 410) co_return std::unexpected(AgentError::fenced(inner));
  co_return std::unexpected(AgentError::message("Function Service returned " + inner));
}

}  // namespace cloud::agent
