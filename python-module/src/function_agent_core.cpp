// FunctionAgentCore: the function agent of a function executor.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "bridge/classes.h"

namespace cloud::py {
namespace {

// Converts the constructor arguments of a Python class into a native settings struct and publishes
// the type object of that class. The struct is filled on the heap, one parameter after another,
// and then handed to NativeState for the Python object to hold. The first conversion that fails
// returns its error at once, and the half-filled struct is freed on the way out. The class
// description ties name, signature text, constructor and method table together, and ClassGlue
// makes the type from it.
struct AgentArgs {
  std::string function_service_url, registration_token;
  std::optional<std::string> agent_id, incarnation, secret_service_workload_url;
  // heartbeat_interval_ms, request_timeout_ms, io_transfer_timeout_ms,
  // registration_attempts, registration_retry_ms, max_events_per_heartbeat,
  // max_outbox_events, shutdown_timeout_ms, credential_request_timeout_ms
  std::array<std::uint64_t, 9> numbers{1000, 10000, 3600000, 120, 500, 256, 4096, 10000, 10000};
};

std::expected<NativeState, Raised> construct(const Bound& a) {
  auto s = std::make_unique<AgentArgs>();
  auto url = to_text(a[0], "function_service_url");
  if (!url) return std::unexpected(url.error());
  s->function_service_url = std::move(*url);
  auto token = to_text(a[1], "registration_token");
  if (!token) return std::unexpected(token.error());
  s->registration_token = std::move(*token);
  auto agent_id = to_optional_text(a[2], "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  s->agent_id = std::move(*agent_id);
  auto incarnation = to_optional_text(a[3], "incarnation");
  if (!incarnation) return std::unexpected(incarnation.error());
  s->incarnation = std::move(*incarnation);
  // Parameters 4..11 and 13 are counts and milliseconds, 12 is the optional
  // URL; all are converted in parameter order, so the first bad one is named.
  constexpr const char* names[] = {"heartbeat_interval_ms", "request_timeout_ms",
                                   "io_transfer_timeout_ms", "registration_attempts",
                                   "registration_retry_ms", "max_events_per_heartbeat",
                                   "max_outbox_events", "shutdown_timeout_ms",
                                   "credential_request_timeout_ms"};
  // Counts numeric parameters only, so it trails p by 4 up to p = 11 and by 5 after the URL: p =
  // 13 gives slot 8, the last of both names and numbers.
  std::size_t number = 0;
  for (std::size_t p = 4; p <= 13; ++p) {
    if (p == 12) {
      auto secret_url = to_optional_text(a[12], "secret_service_workload_url");
      if (!secret_url) return std::unexpected(secret_url.error());
      s->secret_service_workload_url = std::move(*secret_url);
      continue;
    }
    // Advanced before the test below, so a parameter left out still uses up its slot and later
    // values keep their places.
    const std::size_t i = number++;
    // The default set in AgentArgs stays, so registration_attempts is 120 when not given.
    if (!a.given(p)) continue;
    auto v = to_u64(a[p], names[i]);
    if (!v) return std::unexpected(v.error());
    s->numbers[i] = *v;
  }
  return NativeState::of(std::move(s));
}

// Method table, in the class's published order; a null body raises the
// class's "not implemented yet" error.
constexpr MethodRow kMethods[] = {
    {"next_input",
        "next_input($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"submit_output",
        "submit_output($self, output_json)\n"
        "--\n"
        "\n",
        false, nullptr},
};

// The defaults in this signature are text for Python's introspection; the values in effect come
// from the initialiser of numbers, so the two must change together.
constexpr ClassInfo kInfo{
    "FunctionAgentCore",
    "FunctionAgentCore(function_service_url, registration_token, agent_id=None, incarnation=None, "
    "heartbeat_interval_ms=1000, request_timeout_ms=10000, io_transfer_timeout_ms=3600000, "
    "registration_attempts=120, registration_retry_ms=500, max_events_per_heartbeat=256, "
    "max_outbox_events=4096, shutdown_timeout_ms=10000, secret_service_workload_url=None, "
    "credential_request_timeout_ms=10000)\n--\n\n",
    ExcType::Agent, &construct, kMethods, {}};

}  // namespace

PyObject* function_agent_core_type() { return ClassGlue<kInfo>::type(); }

}  // namespace cloud::py
