// CloudSandboxProxyClient: one sandbox's daemon API through the sandbox proxy.
#include <memory>
#include <optional>
#include <string>

#include "bridge/classes.h"

namespace cloud::py {
namespace {

// State of one proxy client built directly from Python: the two required strings and the optional
// settings, as converted. It has no transport member, unlike the state of CloudSandboxClient, so
// construction only records what the caller asked for.
struct ProxyClientArgs {
  // Both are required and are converted first, so a bad value here is reported before any optional
  // argument is looked at.
  std::string proxy_url, sandbox_id;
  // Declared in the order of the arguments 2 to 6. An empty optional records that no value was
  // given.
  std::optional<std::string> api_key, organization_id, project_id, routing_hint, user_agent;
  // Stays empty when the caller sets no timeout, so that case can still be told apart from a
  // chosen duration.
  std::optional<Seconds> request_timeout;
};

// Converts eight arguments in positional order and returns at the first failure with the Python
// exception already raised. No request is sent and no transport is built, so success says only
// that the arguments have acceptable types and, for the timeout, an acceptable range. Whether the
// proxy or the sandbox exists is not checked.
std::expected<NativeState, Raised> construct(const Bound& a) {
  // The unique_ptr releases the partly filled state on each early return.
  auto s = std::make_unique<ProxyClientArgs>();
  auto proxy_url = to_text(a[0], "proxy_url");
  // A failed text conversion already carries the Raised marker, so the error is forwarded without
  // calling raise() again.
  if (!proxy_url) return std::unexpected(proxy_url.error());
  s->proxy_url = std::move(*proxy_url);
  auto sandbox_id = to_text(a[1], "sandbox_id");
  if (!sandbox_id) return std::unexpected(sandbox_id.error());
  s->sandbox_id = std::move(*sandbox_id);
  // Pointers to the members let one loop handle five arguments that differ only in name and
  // destination. They point into the object owned by s, which stays in place until the loop is
  // over.
  std::optional<std::string>* optional[] = {&s->api_key, &s->organization_id, &s->project_id,
                                            &s->routing_hint, &s->user_agent};
  // Parallel to the array above: a name in the wrong place would make an error blame another
  // argument, and a pointer in the wrong place would store the value in the wrong member.
  const char* names[] = {"api_key", "organization_id", "project_id", "routing_hint", "user_agent"};
  // The bound is written out and must equal the length of both arrays.
  for (std::size_t i = 0; i < 5; ++i) {
    // The offset skips the two required arguments. For i = 3 this reads argument 5, reports it as
    // routing_hint and stores it in s->routing_hint; the last round, i = 4, reads argument 6.
    auto v = to_optional_text(a[i + 2], names[i]);
    // Only a failed conversion ends the loop. A missing value is a success that holds an empty
    // optional.
    if (!v) return std::unexpected(v.error());
    *optional[i] = std::move(*v);
  }
  // Tested first because to_f64 has no way to report a missing value; skipping the block leaves
  // the member empty.
  if (!a.absent(7)) {
    auto secs = to_f64(a[7], "request_timeout_sec");
    if (!secs) return std::unexpected(secs.error());
    // Conversion and range are separate steps, so a value of the wrong type fails above and a
    // number that is no valid duration fails here.
    auto checked = parse_positive_seconds(*secs, "request_timeout_sec");
    if (!checked) {
      // Unlike the converters, parse_positive_seconds leaves the Python exception unset. Returning
      // Raised without this call would announce an exception that does not exist.
      raise(checked.error());
      return std::unexpected(Raised{});
    }
    // Reached only after both checks, so a filled member holds a duration that passed them.
    s->request_timeout = *checked;
  }
  // Hands the finished state to the Python object; from then on the NativeState owns it.
  return NativeState::of(std::move(s));
}

// Method table, in the class's published order; a null body raises the
// class's "not implemented yet" error.
constexpr MethodRow kMethods[] = {
    {"close",
        "close($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"base_url",
        "base_url($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"start_process_json",
        "start_process_json($self, payload_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_processes_json",
        "list_processes_json($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"get_process_json",
        "get_process_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"kill_process",
        "kill_process($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"restart_process_json",
        "restart_process_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"send_signal_json",
        "send_signal_json($self, process, signal)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"write_stdin",
        "write_stdin($self, process, data)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"close_stdin",
        "close_stdin($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_stdout_json",
        "get_stdout_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_stderr_json",
        "get_stderr_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_output_json",
        "get_output_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"follow_stdout_json",
        "follow_stdout_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"follow_stderr_json",
        "follow_stderr_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"follow_output_json",
        "follow_output_json($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"read_file_bytes",
        "read_file_bytes($self, path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"write_file",
        "write_file($self, path, content)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"upload_file",
        "upload_file($self, path, local_path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"delete_file",
        "delete_file($self, path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_directory_json",
        "list_directory_json($self, path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_pty_session_json",
        "create_pty_session_json($self, payload_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"run_process_json",
        "run_process_json($self, payload_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"health_json",
        "health_json($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"info_json",
        "info_json($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"start_process_json_async",
        "start_process_json_async($self, payload_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_processes_json_async",
        "list_processes_json_async($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"get_process_json_async",
        "get_process_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"kill_process_async",
        "kill_process_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"restart_process_json_async",
        "restart_process_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"send_signal_json_async",
        "send_signal_json_async($self, process, signal)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"write_stdin_async",
        "write_stdin_async($self, process, data)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"close_stdin_async",
        "close_stdin_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_stdout_json_async",
        "get_stdout_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_stderr_json_async",
        "get_stderr_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_output_json_async",
        "get_output_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"follow_stdout_json_async",
        "follow_stdout_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"follow_stderr_json_async",
        "follow_stderr_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"follow_output_json_async",
        "follow_output_json_async($self, process)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"read_file_bytes_async",
        "read_file_bytes_async($self, path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"write_file_async",
        "write_file_async($self, path, content)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"upload_file_async",
        "upload_file_async($self, path, local_path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"delete_file_async",
        "delete_file_async($self, path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_directory_json_async",
        "list_directory_json_async($self, path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_pty_session_json_async",
        "create_pty_session_json_async($self, payload_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"run_process_json_async",
        "run_process_json_async($self, payload_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"health_json_async",
        "health_json_async($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"info_json_async",
        "info_json_async($self)\n"
        "--\n"
        "\n",
        true, nullptr},
};

// The eight parameters are listed in the order of the indices 0 to 7 that construct uses, so the
// two have to be changed together. Errors of this class use the same exception type as the sandbox
// client. The empty last member means that the class has no properties.
constexpr ClassInfo kInfo{
    "CloudSandboxProxyClient",
    "CloudSandboxProxyClient(proxy_url, sandbox_id, api_key=None, organization_id=None, "
    "project_id=None, routing_hint=None, user_agent=None, request_timeout_sec=None)\n--\n\n",
    ExcType::Sandbox, &construct, kMethods, {}};

}  // namespace

// The only function of this source visible to others. The type comes from a ClassGlue
// instantiation of its own, selected by the kInfo above.
PyObject* cloud_sandbox_proxy_client_type() { return ClassGlue<kInfo>::type(); }

}  // namespace cloud::py
