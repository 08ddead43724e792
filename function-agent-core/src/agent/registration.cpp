#include "agent/registration.h"

#include <memory>

#include "foundation/runtime/runtime.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

// The body carries the token: it is written into one buffer sized for the
// worst escaping (so it never grows and leaves a copy), which the engine
// reads in place on every attempt, and whoever lets go of it last wipes it.
std::shared_ptr<const std::string> registration_body(const RegisterAgentRequest& request) {
  std::shared_ptr<std::string> body(new std::string, [](std::string* s) {
    text::wipe(*s);
    delete s;
  });
  constexpr std::size_t kKeysAndMarks = 96;  // the four keys, quotes, colons, commas, braces
  constexpr std::size_t kWorstEscape = 6;    // a control byte is written as six characters
  body->reserve(kKeysAndMarks + kWorstEscape * (request.agent_id.size() + request.incarnation.size() +
                                                request.registration_token.size() +
                                                request.credential_public_key.size()));
  json::Writer w(*body);
  json::write(w, request);
  return body;
}

}  // namespace

http::awaitable<std::expected<RegisterAgentResponse, AgentError>> register_function_agent(
    const FunctionServiceClient& client, RegisterAgentRequest request, std::uint64_t attempts,
    std::chrono::nanoseconds retry) {
  const auto body = registration_body(request);
  request.registration_token = text::SecretText();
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
