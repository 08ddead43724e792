// CloudSandboxClient: the sandbox API client class.
#include <memory>
#include <optional>
#include <string>

#include "bridge/classes.h"
#include "proxy_client_methods.h"

namespace cloud::py {
namespace {

// State of one client: the converted constructor arguments plus the HTTP transport built from
// them. construct fills it from top to bottom and gives it away only when the transport exists, so
// code that reaches it through a Python object finds every step completed.
struct SandboxClientArgs {
  std::string api_url;
  // An empty optional means the caller gave no value. construct then leaves that setting out of
  // the transport configuration instead of sending an empty string.
  std::optional<std::string> api_key, organization_id, project_id, user_agent;
  // A plain string rather than an optional, because the default is filled in during construction
  // and readers have no missing case to handle.
  std::string namespace_;  // "default" when not given
  // Empty when no timeout was requested. Otherwise it holds a value that has passed
  // parse_positive_seconds.
  std::optional<Seconds> request_timeout;
  // Optional because the struct exists before the transport can be built. It is empty only while
  // construct runs, and sandbox_api_transport relies on that when it dereferences it without a
  // check.
  std::optional<sdk::HttpTransport> transport;  // the sandbox API's, shared by connect_proxy
};

// Works in two stages: convert the arguments in positional order, then configure and build the
// transport from the stored values. The first failure ends the call, so a caller with several bad
// arguments sees the error of the earliest one. Each failure path leaves a Python exception raised
// and returns the Raised marker.
std::expected<NativeState, Raised> construct(const Bound& a) {
  // Owned by the unique_ptr until the final return, so each early return below frees the
  // half-filled state.
  auto s = std::make_unique<SandboxClientArgs>();
  auto api_url = to_text(a[0], "api_url");
  // The text converter's error is already the Raised marker, so it is passed on as it is, without
  // a call to raise().
  if (!api_url) return std::unexpected(api_url.error());
  s->api_url = std::move(*api_url);
  // The two arrays run in parallel and follow the argument order: entry i is the destination and
  // the reported name of argument i + 1. For example, i = 1 reads argument 2, names it
  // organization_id and stores it in s->organization_id. A new entry needs the same place in both
  // arrays, the loop bound and the constructor signature.
  std::optional<std::string>* optional[] = {&s->api_key, &s->organization_id, &s->project_id};
  const char* names[] = {"api_key", "organization_id", "project_id"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = to_optional_text(a[i + 1], names[i]);
    // The outer result tells whether the conversion worked, and the inner optional whether a value
    // was given. Only a failed conversion stops here; a missing value is stored as an empty
    // optional.
    if (!v) return std::unexpected(v.error());
    *optional[i] = std::move(*v);
  }
  // Converted apart from the loop above because its destination is a plain string with a default,
  // not an optional.
  auto ns = to_optional_text(a[4], "namespace");
  if (!ns) return std::unexpected(ns.error());
  // Only a missing value is replaced by the default. Text that was given is kept unchanged.
  s->namespace_ = ns->value_or("default");
  auto ua = to_optional_text(a[5], "user_agent");
  if (!ua) return std::unexpected(ua.error());
  s->user_agent = std::move(*ua);
  // to_f64 yields a number and has no result for a missing value, unlike to_optional_text, so
  // absence has to be tested before the conversion.
  if (!a.absent(6)) {
    auto secs = to_f64(a[6], "request_timeout_sec");
    if (!secs) return std::unexpected(secs.error());
    // Two checks with separate errors: to_f64 rejects what cannot be converted to a number, and
    // this one rejects a number that is no acceptable duration. The argument name is passed to
    // both so that either error can refer to it.
    auto checked = parse_positive_seconds(*secs, "request_timeout_sec");
    if (!checked) {
      // parse_positive_seconds returns its error as a value and does not set the Python exception.
      // It has to be raised here before Raised is returned, since that marker tells the caller an
      // exception is already pending.
      raise(checked.error());
      return std::unexpected(Raised{});
    }
    s->request_timeout = *checked;
  }
  // From here on only stored values are used. The URL is the one setting the configuration
  // requires; the others are added when present.
  sdk::HttpTransportConfig config(s->api_url);
  // The with_ functions are called on the moved configuration and hand back the updated one. The
  // assignment is what keeps the setting, here and in the calls below.
  if (s->api_key) config = std::move(config).with_api_key(*s->api_key);
  // The scope is a pair, so it is set only when both ids are present. With organization_id alone,
  // or project_id alone, the configuration carries no scope and construction still succeeds.
  if (s->organization_id && s->project_id) {
    config = std::move(config).with_scope(*s->organization_id, *s->project_id);
  }
  if (s->user_agent) config = std::move(config).with_user_agent(*s->user_agent);
  // Without a timeout argument the field is left alone, and the configuration's own default
  // applies.
  if (s->request_timeout) {
    // The bridge and the platform library have separate duration types with the same split, so the
    // two parts are carried over unchanged. A stored 2 seconds and 500,000,000 nanoseconds stays
    // 2.5 seconds.
    config.request_timeout = sdk::RequestTimeout{s->request_timeout->secs, s->request_timeout->nanos};
  }
  // Built once per client, during construction, so that connect_proxy can share it later. The
  // configuration is given up here and must not be read afterwards.
  auto transport = sdk::build_http_transport(std::move(config));
  if (!transport) {
    // The failure is a platform error, not a Python one. It is mapped to the sandbox exception and
    // raised at once, so a configuration that cannot produce a transport fails in the constructor
    // and not at the first request.
    raise(lazy_client_error(ExcType::Sandbox, transport.error()));
    return std::unexpected(Raised{});
  }
  // Must come before the state is handed over, because sandbox_api_transport assumes the optional
  // is filled.
  s->transport = std::move(*transport);
  // Ownership passes to the NativeState; s is empty after this line.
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
    {"select_sandbox_proxy_url",
        "select_sandbox_proxy_url($self, sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_sandbox",
        "create_sandbox($self, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_sandbox_no_wait",
        "create_sandbox_no_wait($self, request_json)\n"
        "--\n"
        "\n"
        "Wait-free create (ADR 0086): sends `wait` false and returns the\n"
        "acknowledgement as soon as the sandbox is durable. Like the blocking create it\n"
        "is not idempotent, so only failures that provably never reached the server are\n"
        "replayed.",
        false, nullptr},
    {"wait_for_sandbox",
        "wait_for_sandbox($self, sandbox_id, timeout_sec, poll_interval_sec=None)\n"
        "--\n"
        "\n"
        "Poll the sandbox every `poll_interval_sec` until it leaves `pending` or\n"
        "`timeout_sec` elapses (ADR 0086), returning the last observed `SandboxInfo`.\n"
        "A still-pending result means the budget ran out while the sandbox kept its\n"
        "place in the queue; nothing here deletes it.",
        false, nullptr},
    {"claim_sandbox",
        "claim_sandbox($self, pool_id, request_json=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"copy_sandbox",
        "copy_sandbox($self, sandbox_id, times)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_sandbox_json",
        "get_sandbox_json($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_sandboxes_json",
        "list_sandboxes_json($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"list_archived_sandboxes_json",
        "list_archived_sandboxes_json($self, limit=None, cursor=None, direction=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_archived_sandbox_json",
        "get_archived_sandbox_json($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_sandbox_logs_json",
        "get_sandbox_logs_json($self, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_sandbox_log_processes_json",
        "list_sandbox_log_processes_json($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"update_sandbox",
        "update_sandbox($self, sandbox_id, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"delete_sandbox",
        "delete_sandbox($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"suspend_sandbox",
        "suspend_sandbox($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"resume_sandbox",
        "resume_sandbox($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"attach_file_system",
        "attach_file_system($self, sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, owner=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"detach_file_system",
        "detach_file_system($self, sandbox_id, mount_path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_snapshot",
        "create_snapshot($self, sandbox_id, snapshot_type=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_snapshot_json",
        "get_snapshot_json($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_snapshots_json",
        "list_snapshots_json($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"delete_snapshot",
        "delete_snapshot($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_pool",
        "create_pool($self, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_pool_json",
        "get_pool_json($self, pool_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_pools_json",
        "list_pools_json($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"update_pool",
        "update_pool($self, pool_id, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"delete_pool",
        "delete_pool($self, pool_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_sandbox_async",
        "create_sandbox_async($self, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_sandbox_no_wait_async",
        "create_sandbox_no_wait_async($self, request_json)\n"
        "--\n"
        "\n"
        "Awaitable counterpart of `create_sandbox_no_wait`.",
        false, nullptr},
    {"wait_for_sandbox_async",
        "wait_for_sandbox_async($self, sandbox_id, timeout_sec, poll_interval_sec=None)\n"
        "--\n"
        "\n"
        "Awaitable counterpart of `wait_for_sandbox`.",
        false, nullptr},
    {"claim_sandbox_async",
        "claim_sandbox_async($self, pool_id, request_json=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"copy_sandbox_async",
        "copy_sandbox_async($self, sandbox_id, times)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_sandbox_json_async",
        "get_sandbox_json_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_sandboxes_json_async",
        "list_sandboxes_json_async($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"list_archived_sandboxes_json_async",
        "list_archived_sandboxes_json_async($self, limit=None, cursor=None, direction=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_archived_sandbox_json_async",
        "get_archived_sandbox_json_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_sandbox_logs_json_async",
        "get_sandbox_logs_json_async($self, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_sandbox_log_processes_json_async",
        "list_sandbox_log_processes_json_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"update_sandbox_async",
        "update_sandbox_async($self, sandbox_id, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"delete_sandbox_async",
        "delete_sandbox_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"suspend_sandbox_async",
        "suspend_sandbox_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"resume_sandbox_async",
        "resume_sandbox_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"attach_file_system_async",
        "attach_file_system_async($self, sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, owner=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"detach_file_system_async",
        "detach_file_system_async($self, sandbox_id, mount_path)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_snapshot_async",
        "create_snapshot_async($self, sandbox_id, snapshot_type=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_snapshot_json_async",
        "get_snapshot_json_async($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_snapshots_json_async",
        "list_snapshots_json_async($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"delete_snapshot_async",
        "delete_snapshot_async($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"create_pool_async",
        "create_pool_async($self, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"get_pool_json_async",
        "get_pool_json_async($self, pool_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"list_pools_json_async",
        "list_pools_json_async($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"update_pool_async",
        "update_pool_async($self, pool_id, request_json)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"delete_pool_async",
        "delete_pool_async($self, pool_id)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"connect_proxy",
        "connect_proxy($self, proxy_url, sandbox_id, routing_hint=None, request_timeout_sec=None)\n"
        "--\n"
        "\n"
        "Create a proxy client for the given sandbox that shares this client's HTTP\n"
        "connection pool. All proxy clients created this way reuse one underlying HTTP\n"
        "client, so HTTP/2 connections can be coalesced: only the first sandbox in a\n"
        "session pays the TCP and TLS handshake cost.",
        false, &connect_proxy},
};

// Ties the signature, exception type, constructor and method table together for the class glue.
// The seven parameters stand in the order of the indices 0 to 6 that construct reads, so a
// parameter inserted in the middle shifts every later index. The namespace default is shown as
// None here, and construct turns it into the real default.
constexpr ClassInfo kInfo{
    "CloudSandboxClient",
    "CloudSandboxClient(api_url, api_key=None, organization_id=None, project_id=None, "
    "namespace=None, user_agent=None, request_timeout_sec=None)\n--\n\n",
    ExcType::Sandbox, &construct, kMethods, {}};

}  // namespace

// Lies outside the unnamed namespace so that other sources can reach the transport while the state
// type stays private. self must be a fully constructed CloudSandboxClient. The result refers into
// that object's state, so it is valid only while the object lives; a user that outlives the object
// needs its own copy of the transport.
const sdk::HttpTransport& sandbox_api_transport(PyObject* self) {
  return *state_of<SandboxClientArgs>(self).transport;
}

// ClassGlue is instantiated on this source's own kInfo, which keeps its type apart from those of
// the other client classes although they all use the same constant name.
PyObject* cloud_sandbox_client_type() { return ClassGlue<kInfo>::type(); }

}  // namespace cloud::py
