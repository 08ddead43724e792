// FunctionAgentCore: the function agent of a function executor. The
// constructor builds the agent and starts it as tasks on the runtime; the
// object keeps only the runner's ends of the SDK queues, which next_input
// and submit_output use as awaitables.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_main_loop.h"
#include "agent/new_function_agent.h"
#include "bridge/classes.h"
#include "bridge/results.h"
#include "bridge/sdk_paths.h"
#include "foundation/codec/uuid.h"
#include "foundation/text/secret_text.h"
#include "runtime/agent_log.h"
#include "runtime/sdk_input_json.h"

namespace cloud::py {
// Named apart: the classes' files share a compiler run (cmake/sources.cmake).
namespace function_agent_class {
namespace {

using agent::EmbeddedRuntimeHandle;

constexpr std::string_view kStopped = "embedded function-agent core stopped";

struct AgentArgs {
  std::string function_service_url;
  text::SecretText registration_token;
  std::optional<std::string> agent_id, incarnation, secret_service_workload_url;
  // heartbeat_interval_ms, request_timeout_ms, io_transfer_timeout_ms,
  // registration_attempts, registration_retry_ms, max_events_per_heartbeat,
  // max_outbox_events, shutdown_timeout_ms, credential_request_timeout_ms
  std::array<std::uint64_t, 9> numbers{1000, 10000, 3600000, 120, 500, 256, 4096, 10000, 10000};
};

// What the object holds: shared with every pending awaitable.
struct AgentState {
  std::shared_ptr<EmbeddedRuntimeHandle> handle;
};

std::unexpected<Raised> runtime_error(std::string_view message) {
  PyErr_SetString(PyExc_RuntimeError, std::string(message).c_str());
  return std::unexpected(Raised{});
}

std::expected<std::string, Raised> fresh_uuid() {
  auto id = codec::new_uuid_v4();
  if (!id) return runtime_error(id.error());
  return id->to_string();
}

std::expected<url::Url, Raised> absolute_url(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return runtime_error(url::describe(parsed.error()));
  return std::move(*parsed);
}

// Everything after the argument conversion: settings, the agent, its task.
std::expected<NativeState, Raised> start_agent(AgentArgs& s) {
  agent::init_agent_logging();
  agent::FunctionAgentConfig config;
  auto service_url = absolute_url(s.function_service_url);
  if (!service_url) return std::unexpected(service_url.error());
  config.function_service_url = std::move(*service_url);
  config.function_service_url_text = s.function_service_url;
  config.registration_token = std::move(s.registration_token);
  if (s.agent_id) {
    config.agent_id = std::move(*s.agent_id);
  } else {
    auto id = fresh_uuid();
    if (!id) return std::unexpected(id.error());
    config.agent_id = "agent-" + *id;
  }
  if (s.incarnation) {
    config.incarnation = std::move(*s.incarnation);
  } else {
    auto id = fresh_uuid();
    if (!id) return std::unexpected(id.error());
    config.incarnation = std::move(*id);
  }
  const auto& n = s.numbers;
  if (s.secret_service_workload_url) {
    auto secret_url = absolute_url(*s.secret_service_workload_url);
    if (!secret_url) return std::unexpected(secret_url.error());
    config.secret_service = agent::SecretServiceSetting{std::move(*secret_url), agent::duration_from_ms(n[8])};
  }
  config.heartbeat_interval = agent::duration_from_ms(n[0]);
  config.request_timeout = agent::duration_from_ms(n[1]);
  config.io_transfer_timeout = agent::duration_from_ms(n[2]);
  config.registration_attempts = n[3];
  config.registration_retry = agent::duration_from_ms(n[4]);
  config.max_events_per_heartbeat = n[5];
  config.max_outbox_events = n[6];
  config.shutdown_timeout = agent::duration_from_ms(n[7]);
  (void)rt::runtime();
  auto built = agent::new_function_agent(std::move(config));
  if (!built) return runtime_error(built.error().text());
  auto state = std::make_unique<AgentState>();
  state->handle = std::make_shared<EmbeddedRuntimeHandle>(std::move(built->second));
  // Detached: the agent ends on a signal or a fence, not with this object.
  rt::spawn(agent::run_embedded_agent_task(std::move(built->first)), [](std::expected<void, rt::TaskError>) {});
  return NativeState::of(std::move(state));
}

std::expected<NativeState, Raised> construct(const Bound& a) {
  auto s = std::make_unique<AgentArgs>();
  auto url = to_text(a[0], "function_service_url");
  if (!url) return std::unexpected(url.error());
  s->function_service_url = std::move(*url);
  auto token = to_text(a[1], "registration_token");
  if (!token) return std::unexpected(token.error());
  s->registration_token = text::SecretText::adopt(std::move(*token));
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
  std::size_t number = 0;
  for (std::size_t p = 4; p <= 13; ++p) {
    if (p == 12) {
      auto secret_url = to_optional_text(a[12], "secret_service_workload_url");
      if (!secret_url) return std::unexpected(secret_url.error());
      s->secret_service_workload_url = std::move(*secret_url);
      continue;
    }
    const std::size_t i = number++;
    if (!a.given(p)) continue;
    auto v = to_u64(a[p], names[i]);
    if (!v) return std::unexpected(v.error());
    s->numbers[i] = *v;
  }
  return start_agent(*s);
}

// A message next_input took, with its text and its turn: the turn is held
// until the future has the text or the message went back to the queue's
// front, so a message given back is still the next one taken.
struct TakenInput {
  text::SecretText json;
  agent::SdkInput message;
  std::shared_ptr<EmbeddedRuntimeHandle> handle;  // before `turn`: outlives its mutex's guard
  std::shared_ptr<rt::AsyncMutex::Guard> turn;    // shared: the lane's jobs are copyable
};

rt::awaitable<std::expected<TakenInput, std::string>> next_sdk_input(std::shared_ptr<EmbeddedRuntimeHandle> h) {
  auto turn = co_await h->sdk_input_mutex->scoped_lock();
  if (!turn) co_return std::unexpected(std::string(kStopped));
  auto message = co_await h->sdk_input_receiver.receive();
  if (!message) co_return std::unexpected(std::string(kStopped));
  auto json = agent::sdk_input_json(*message);
  co_return TakenInput{std::move(json), std::move(*message), h,
                       std::make_shared<rt::AsyncMutex::Guard>(std::move(turn))};
}

rt::awaitable<std::expected<bool, std::string>> submit_sdk_output_json(std::shared_ptr<EmbeddedRuntimeHandle> h,
                                                                      std::string text) {
  auto output = agent::deserialize_sdk_output(text);
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (co_await h->sdk_output_sender.send(std::move(*output)) != agent::SendResult::Sent)
    co_return std::unexpected(std::string(kStopped));
  co_return true;
}

PyObject* next_input(PyObject* self, const Bound&) {
  return sdk_awaitable_call_once<TakenInput>(
      ExcType::Agent, [h = state_of<AgentState>(self).handle] { return next_sdk_input(h); },
      [](const TakenInput& taken) { return py_str(taken.json.view()); },
      [](TakenInput&& taken) { taken.handle->sdk_input_receiver.give_back(std::move(taken.message)); });
}

PyObject* submit_output(PyObject* self, const Bound& args) {
  auto text = to_text(args[0], "output_json");
  if (!text) return nullptr;
  return sdk_awaitable_call_once<bool>(
      ExcType::Agent,
      [h = state_of<AgentState>(self).handle, text = std::move(*text)] { return submit_sdk_output_json(h, text); },
      [](bool) { return py_none(); });
}

// Method table, in the class's published order.
constexpr MethodRow kMethods[] = {
    {"next_input",
        "next_input($self)\n"
        "--\n"
        "\n",
        true, &next_input},
    {"submit_output",
        "submit_output($self, output_json)\n"
        "--\n"
        "\n",
        false, &submit_output},
};

constexpr ClassInfo kInfo{
    "FunctionAgentCore",
    "FunctionAgentCore(function_service_url, registration_token, agent_id=None, incarnation=None, "
    "heartbeat_interval_ms=1000, request_timeout_ms=10000, io_transfer_timeout_ms=3600000, "
    "registration_attempts=120, registration_retry_ms=500, max_events_per_heartbeat=256, "
    "max_outbox_events=4096, shutdown_timeout_ms=10000, secret_service_workload_url=None, "
    "credential_request_timeout_ms=10000)\n--\n\n",
    ExcType::Agent, &construct, kMethods, {}};

}  // namespace
}  // namespace function_agent_class

PyObject* function_agent_core_type() { return ClassGlue<function_agent_class::kInfo>::type(); }

}  // namespace cloud::py
