// CloudSandboxClient: the sandbox API client class.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/classes.h"
#include "bridge/client_options.h"
#include "bridge/results.h"
#include "sandbox_proxy_client/connect_proxy.h"
#include "core/http_transport.h"
#include "core/local_host.h"
#include "foundation/url/url.h"
#include "sandbox_client/methods.h"
#include "sandboxes/proxy_routing.h"
#include "sandboxes/sandbox_api_client.h"

namespace cloud::py {
namespace {

// Defines the Python class CloudSandboxClient: its constructor, its method table and the hooks
// other code uses to reach its type and its transport. The constructor turns api_url into a second
// address for the sandbox API, opens one transport for each of the two addresses and stores the
// client built from them as the object's native state. Most table rows point at templates in
// sandbox_methods, where <false> backs the plain name and <true> the name ending in _async. The
// methods written out here, close and select_sandbox_proxy_url, use no native state.
constexpr std::string_view kDefaultSandboxEndpoint = "https://sandbox.quillmarsh.ai";

}  // namespace

// Derives the sandbox API's address from the platform's. A local host is kept as given, a leading
// "api." label becomes "sandbox.", and everything else ends at the default endpoint. For example,
// host api.eu.example gives sandbox.eu.example, while eu.example gives the default. No branch
// reports an error, so a caller can't tell a fallback from a derived address.
std::string sandbox_api_endpoint(std::string_view api_url) {
  auto parsed = url::Url::parse(api_url);
  // Text that doesn't parse, or a URL without a host, isn't rejected here. construct still passes
  // the same api_url unchanged to the platform transport.
  if (!parsed || !parsed->has_host()) return std::string(kDefaultSandboxEndpoint);
  std::string_view host = parsed->hostname();
  // Must come before the prefix test, or a local server would be replaced by the default endpoint.
  // The caller's text goes back untouched, so a trailing slash survives here, unlike on the
  // rewritten path below.
  if (sdk::is_local_host(host)) return std::string(api_url);
  // The prefix has to include the dot: a host such as apis.example doesn't match and takes the
  // default.
  if (host.size() < 4 || !host.starts_with("api.")) return std::string(kDefaultSandboxEndpoint);
  // Drops the four characters of "api." and puts "sandbox." in front of the rest. The new name is
  // a string of its own, complete before the call changes the URL that host was read from. Only
  // the hostname is set, so the other parts of api_url go through to href.
  if (!parsed->set_hostname("sandbox." + std::string(host.substr(4)))) {
    return std::string(kDefaultSandboxEndpoint);
  }
  std::string out = parsed->href();
  // Serializing a URL that has no path adds a "/", which would otherwise appear in a base address
  // the caller wrote without one. A single slash is removed at most.
  if (out.ends_with('/')) out.pop_back();
  return out;
}

// Named apart: the classes' files share a compiler run (cmake/sources.cmake).
namespace sandbox_client_class {
namespace {

// Builds the native state in stages: convert the arguments, check the timeout, open the sandbox
// transport, open the platform transport, join them. The first stage that fails returns its
// Raised, and whatever was opened before it is released by its destructor, so no half-built client
// reaches Python.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto args = to_api_client_args(a);
  if (!args) return std::unexpected(args.error());
  // Binds by reference into args, so the later move of options.extra empties the field inside args
  // itself, and args has to outlive every use of api_url and options.
  auto& [api_url, options] = *args;
  // Index 6 is request_timeout_sec, the seventh parameter in the signature held by kInfo. A
  // parameter inserted before it there would shift this index.
  auto secs = to_request_timeout_sec(a, 6);
  if (!secs) return std::unexpected(secs.error());
  // Converting the value and checking it are separate steps with separate errors. Both finish
  // before a transport is opened, and the checked value then goes to both transports.
  auto timeout = check_request_timeout_sec(*secs);
  if (!timeout) return std::unexpected(timeout.error());
  // The sandbox API and the platform API take the same options.
  auto transport = open_transport(
      with_client_options(sdk::HttpTransportConfig(sandbox_api_endpoint(api_url)), options, *timeout),
      ExcType::Sandbox);
  if (!transport) return std::unexpected(transport.error());
  // Takes api_url as given, not the derived endpoint. With a local host both transports therefore
  // point to the same address, and otherwise they normally differ.
  auto platform =
      open_transport(with_client_options(sdk::HttpTransportConfig(api_url), options, *timeout), ExcType::Sandbox);
  if (!platform) return std::unexpected(platform.error());
  // The moves belong here, after both transports are open, because with_client_options reads
  // options for each of them. Moving options.extra any earlier would leave the second call with an
  // emptied field.
  auto s = std::make_unique<SandboxClientState>(SandboxClientState{sdk::make_sandbox_api_client(
      std::move(*transport), std::move(*platform), api_url, std::move(options.extra))});
  return NativeState::of(std::move(s));
}

// Returns None and touches no state. The transports stay with the object, so the client works as
// before after a close, and repeated calls change nothing.
PyObject* close(PyObject*, const Bound&) { Py_RETURN_NONE; }

// Picks the proxy URL from the arguments alone, without self or a transport. All four arguments
// are type-checked, but only sandbox_url and explicit_proxy_url take part in the choice.
PyObject* select_sandbox_proxy_url(PyObject*, const Bound& a) {
  // The converted id is dropped; the call is there so that a wrong type raises. A failed
  // conversion has already set the Python exception, which is why a bare nullptr is enough.
  if (!to_text(a[0], "sandbox_id")) return nullptr;
  std::optional<std::string> texts[3];
  const char* names[] = {"sandbox_url", "ingress_endpoint", "explicit_proxy_url"};
  // Argument i + 1 belongs to names[i] because sandbox_id holds position 0: i = 0 reads
  // sandbox_url from a[1], and i = 2 reads explicit_proxy_url from a[3]. The order of names must
  // follow the signature in kMethods.
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = to_optional_text(a[i + 1], names[i]);
    if (!v) return nullptr;
    // Two layers meet here: v itself tells whether the conversion worked, and the optional inside
    // it tells whether a value was given.
    texts[i] = std::move(*v);
  }
  // Passes slots 0 and 2. Slot 1, ingress_endpoint, is accepted and checked but has no effect on
  // the result.
  auto chosen = sdk::choose_sandbox_proxy_url(texts[0], texts[2]);
  // A refused choice comes back as a client error rather than a Python one, so it has to be turned
  // into the Sandbox exception before returning.
  if (!chosen) return raise(lazy_client_error(ExcType::Sandbox, chosen.error()));
  return py_str(*chosen);
}

// Method table, in the class's published order; a null body raises the
// class's "not implemented yet" error.
constexpr MethodRow kMethods[] = {
    {"close",
        "close($self)\n"
        "--\n"
        "\n",
        true, &close},
    {"select_sandbox_proxy_url",
        "select_sandbox_proxy_url($self, sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None)\n"
        "--\n"
        "\n",
        false, &select_sandbox_proxy_url},
    {"create_sandbox",
        "create_sandbox($self, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::create_sandbox<false>},
    {"create_sandbox_no_wait",
        "create_sandbox_no_wait($self, request_json)\n"
        "--\n"
        "\n"
        "Wait-free create (ADR 0086): sends `wait: false` and returns the\n"
        "acknowledgement as soon as the sandbox is durable. Like the blocking\n"
        "create it is not idempotent, so only failures that provably never\n"
        "reached the server are replayed.",
        false, &sandbox_methods::create_sandbox_no_wait<false>},
    {"wait_for_sandbox",
        "wait_for_sandbox($self, sandbox_id, timeout_sec, poll_interval_sec=None)\n"
        "--\n"
        "\n"
        "Poll the sandbox every `poll_interval_sec` until it leaves `pending`\n"
        "or `timeout_sec` elapses (ADR 0086), returning the last observed\n"
        "`SandboxInfo`. A still-pending result means the budget ran out while\n"
        "the sandbox kept its place in the queue; nothing here deletes it.",
        false, &sandbox_methods::wait_for_sandbox<false>},
    {"claim_sandbox",
        "claim_sandbox($self, pool_id, request_json=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::claim_sandbox<false>},
    {"copy_sandbox",
        "copy_sandbox($self, sandbox_id, times)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::copy_sandbox<false>},
    {"get_sandbox_json",
        "get_sandbox_json($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_sandbox_json<false>},
    {"list_sandboxes_json",
        "list_sandboxes_json($self)\n"
        "--\n"
        "\n",
        true, &sandbox_methods::list_sandboxes_json<false>},
    {"list_archived_sandboxes_json",
        "list_archived_sandboxes_json($self, limit=None, cursor=None, direction=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::list_archived_sandboxes_json<false>},
    {"get_archived_sandbox_json",
        "get_archived_sandbox_json($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_archived_sandbox_json<false>},
    {"get_sandbox_logs_json",
        "get_sandbox_logs_json($self, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_sandbox_logs_json<false>},
    {"list_sandbox_log_processes_json",
        "list_sandbox_log_processes_json($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::list_sandbox_log_processes_json<false>},
    {"update_sandbox",
        "update_sandbox($self, sandbox_id, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::update_sandbox<false>},
    {"delete_sandbox",
        "delete_sandbox($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::delete_sandbox<false>},
    {"suspend_sandbox",
        "suspend_sandbox($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::suspend_sandbox<false>},
    {"resume_sandbox",
        "resume_sandbox($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::resume_sandbox<false>},
    {"attach_file_system",
        "attach_file_system($self, sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, owner=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::attach_file_system<false>},
    {"detach_file_system",
        "detach_file_system($self, sandbox_id, mount_path)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::detach_file_system<false>},
    {"create_snapshot",
        "create_snapshot($self, sandbox_id, snapshot_type=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::create_snapshot<false>},
    {"get_snapshot_json",
        "get_snapshot_json($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_snapshot_json<false>},
    {"list_snapshots_json",
        "list_snapshots_json($self)\n"
        "--\n"
        "\n",
        true, &sandbox_methods::list_snapshots_json<false>},
    {"delete_snapshot",
        "delete_snapshot($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::delete_snapshot<false>},
    {"create_pool",
        "create_pool($self, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::create_pool<false>},
    {"get_pool_json",
        "get_pool_json($self, pool_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_pool_json<false>},
    {"list_pools_json",
        "list_pools_json($self)\n"
        "--\n"
        "\n",
        true, &sandbox_methods::list_pools_json<false>},
    {"update_pool",
        "update_pool($self, pool_id, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::update_pool<false>},
    {"delete_pool",
        "delete_pool($self, pool_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::delete_pool<false>},
    {"create_sandbox_async",
        "create_sandbox_async($self, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::create_sandbox<true>},
    {"create_sandbox_no_wait_async",
        "create_sandbox_no_wait_async($self, request_json)\n"
        "--\n"
        "\n"
        "Awaitable counterpart of `create_sandbox_no_wait`.",
        false, &sandbox_methods::create_sandbox_no_wait<true>},
    {"wait_for_sandbox_async",
        "wait_for_sandbox_async($self, sandbox_id, timeout_sec, poll_interval_sec=None)\n"
        "--\n"
        "\n"
        "Awaitable counterpart of `wait_for_sandbox`.",
        false, &sandbox_methods::wait_for_sandbox<true>},
    {"claim_sandbox_async",
        "claim_sandbox_async($self, pool_id, request_json=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::claim_sandbox<true>},
    {"copy_sandbox_async",
        "copy_sandbox_async($self, sandbox_id, times)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::copy_sandbox<true>},
    {"get_sandbox_json_async",
        "get_sandbox_json_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_sandbox_json<true>},
    {"list_sandboxes_json_async",
        "list_sandboxes_json_async($self)\n"
        "--\n"
        "\n",
        true, &sandbox_methods::list_sandboxes_json<true>},
    {"list_archived_sandboxes_json_async",
        "list_archived_sandboxes_json_async($self, limit=None, cursor=None, direction=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::list_archived_sandboxes_json<true>},
    {"get_archived_sandbox_json_async",
        "get_archived_sandbox_json_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_archived_sandbox_json<true>},
    {"get_sandbox_logs_json_async",
        "get_sandbox_logs_json_async($self, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_sandbox_logs_json<true>},
    {"list_sandbox_log_processes_json_async",
        "list_sandbox_log_processes_json_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::list_sandbox_log_processes_json<true>},
    {"update_sandbox_async",
        "update_sandbox_async($self, sandbox_id, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::update_sandbox<true>},
    {"delete_sandbox_async",
        "delete_sandbox_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::delete_sandbox<true>},
    {"suspend_sandbox_async",
        "suspend_sandbox_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::suspend_sandbox<true>},
    {"resume_sandbox_async",
        "resume_sandbox_async($self, sandbox_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::resume_sandbox<true>},
    {"attach_file_system_async",
        "attach_file_system_async($self, sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, owner=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::attach_file_system<true>},
    {"detach_file_system_async",
        "detach_file_system_async($self, sandbox_id, mount_path)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::detach_file_system<true>},
    {"create_snapshot_async",
        "create_snapshot_async($self, sandbox_id, snapshot_type=None)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::create_snapshot<true>},
    {"get_snapshot_json_async",
        "get_snapshot_json_async($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_snapshot_json<true>},
    {"list_snapshots_json_async",
        "list_snapshots_json_async($self)\n"
        "--\n"
        "\n",
        true, &sandbox_methods::list_snapshots_json<true>},
    {"delete_snapshot_async",
        "delete_snapshot_async($self, snapshot_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::delete_snapshot<true>},
    {"create_pool_async",
        "create_pool_async($self, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::create_pool<true>},
    {"get_pool_json_async",
        "get_pool_json_async($self, pool_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::get_pool_json<true>},
    {"list_pools_json_async",
        "list_pools_json_async($self)\n"
        "--\n"
        "\n",
        true, &sandbox_methods::list_pools_json<true>},
    {"update_pool_async",
        "update_pool_async($self, pool_id, request_json)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::update_pool<true>},
    {"delete_pool_async",
        "delete_pool_async($self, pool_id)\n"
        "--\n"
        "\n",
        false, &sandbox_methods::delete_pool<true>},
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

// Ties the pieces together for ClassGlue: Python name, constructor signature, exception class,
// constructor and method table. The signature's order fixes the positions construct reads. In
// kMethods the flag before the body is true for exactly those methods whose signature has nothing
// but $self, so a method that gains a parameter needs its flag changed too.
constexpr ClassInfo kInfo{
    "CloudSandboxClient",
    "CloudSandboxClient(api_url, api_key=None, organization_id=None, project_id=None, "
    "namespace=None, user_agent=None, request_timeout_sec=None)\n--\n\n",
    ExcType::Sandbox, &construct, kMethods, {}};

}  // namespace
}  // namespace sandbox_client_class

// Returns a reference into the state owned by self, not a copy, so the caller must keep the Python
// object alive while using it. self has to be a CloudSandboxClient, since the state is read as
// SandboxClientState.
const sdk::HttpTransport& sandbox_api_transport(PyObject* self) {
  return state_of<SandboxClientState>(self).api.transport;
}

// The way for code outside this file to reach the type, as kInfo sits in an unnamed namespace. The
// type comes from the ClassGlue instance made for this kInfo.
PyObject* cloud_sandbox_client_type() { return ClassGlue<sandbox_client_class::kInfo>::type(); }

}  // namespace cloud::py
