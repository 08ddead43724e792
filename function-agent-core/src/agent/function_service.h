// One exchange with the Function Service: a POST of a compact JSON body to
// a path under the service's origin, with the registration token. Shared by
// registration, heartbeats and output writes; nothing is retried here.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "agent_error.h"
#include "foundation/http/http_client.h"
#include "foundation/json/record.h"
#include "foundation/text/secret_text.h"
#include "foundation/url/url.h"

namespace cloud::agent {

struct FunctionServiceClient {
  url::Url base;  // an origin: its path is "/"
  text::SecretText registration_token;
  http::Client http;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
};

// "internal/v1/agents/{agent}/..." with each id one percent-encoded segment.
std::string agent_path(std::string_view agent_id, std::string_view rest);
std::string attempt_path(std::string_view agent_id, std::string_view attempt_id, std::string_view rest);

// The 2xx answer's body. Fails with "join Function Service agent path",
// "send request to Function Service", AgentError::fenced for 410, or
// "Function Service returned {status}: {body}" (an unreadable body is the
// empty text), and a 2xx answer whose body cannot be read with "decode
// Function Service agent response"; `answered` is set for any 2xx answer.
// Redirects are answers, not followed: the token must not travel to another
// place.
http::awaitable<std::expected<std::string, AgentError>> post_to_function_service(const FunctionServiceClient& client,
                                                                                 std::string relative_path,
                                                                                 http::Body body,
                                                                                 bool* answered = nullptr);

// "200 OK"; a code without a phrase gets "<unknown status code>".
std::string status_text(int status);

// The answer as one value of T, else "decode Function Service agent response".
template <class T>
std::expected<T, AgentError> decode_function_service_answer(std::string_view body) {
  auto value = json::read<T>(body);
  if (!value)
    return std::unexpected(
        AgentError::message(value.error().text()).with_context("decode Function Service agent response"));
  return std::move(*value);
}

}  // namespace cloud::agent
