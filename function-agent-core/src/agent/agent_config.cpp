/*
 * Turns millisecond counts into durations, checks a filled-in agent configuration and derives the
 * Secret Service resolve address from its base URL. The functions share no state and report
 * failure through their return value, except the duration conversion, which saturates. The
 * configuration check reads both the parsed service URL and its original text, so the two must
 * describe the same address.
 */
#include "agent/agent_config.h"

#include <limits>

namespace cloud::agent {

std::chrono::nanoseconds duration_from_ms(std::uint64_t ms) {
  // Beyond what the clock holds a wait is as good as unbounded: saturate
  // rather than wrap into a short or negative time-out.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t secs = ms / 1000;
  const std::uint64_t rest_ns = (ms % 1000) * 1000000;
  // Dividing the limit keeps the test itself from overflowing, which multiplying secs first would
  // not. 9223372036854 ms still converts exactly; one more gives max().
  if (secs > (kMax - rest_ns) / 1000000000) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1000000000 + rest_ns));
}

namespace {

std::unexpected<AgentError> fail(const char* text) { return std::unexpected(AgentError::message(text)); }

// Looks only at the character after the first colon; no colon, or nothing after it, gives false.
bool slash_after_scheme(std::string_view text) {
  const auto colon = text.find(':');
  return colon != std::string_view::npos && colon + 1 < text.size() && text[colon + 1] == '/';
}

}  // namespace

std::expected<void, AgentError> check_function_agent_config(const FunctionAgentConfig& c) {
  const auto& u = c.function_service_url;
  if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_host() ||
      !slash_after_scheme(c.function_service_url_text))
    return fail("function-service URL must be an absolute HTTP origin");
  // A bare origin parses to the path "/", so that one is accepted. Presence is tested, not length:
  // a lone trailing "?" is refused too.
  if (u.pathname() != "/" || u.query().has_value() || u.fragment().has_value())
    return fail("function-service URL must not contain a path, query, or fragment");
  if (c.registration_token.empty() || c.agent_id.empty() || c.incarnation.empty())
    return fail("agent identity and registration token must not be empty");
  using std::chrono::nanoseconds;
  if (c.heartbeat_interval == nanoseconds::zero() || c.request_timeout == nanoseconds::zero() ||
      c.io_transfer_timeout == nanoseconds::zero() || c.registration_attempts == 0 ||
      c.registration_retry == nanoseconds::zero() || c.max_events_per_heartbeat == 0 ||
      c.max_outbox_events == 0 || c.shutdown_timeout == nanoseconds::zero())
    return fail("function-agent intervals and work bounds must be non-zero");
  // Strictly greater: a batch of 100 needs an outbox of at least 101.
  if (c.max_events_per_heartbeat >= c.max_outbox_events)
    return fail("function-agent outbox must exceed one heartbeat event batch");
  if (c.secret_service &&
      (!c.secret_service->workload_url.href().starts_with("https://") ||
       c.secret_service->credential_request_timeout == nanoseconds::zero()))
    return fail("Secret Service workload resolution requires HTTPS and a bounded timeout");
  return {};
}

std::expected<std::string, AgentError> secret_service_resolve_url(const url::Url& base) {
  auto joined = url::Url::parse("workload/v1/resolve", base);
  if (!joined)
    return std::unexpected(AgentError::message(std::string(url::describe(joined.error())))
                               .with_context("join Secret Service workload resolve path"));
  return joined->href();
}

}  // namespace cloud::agent
