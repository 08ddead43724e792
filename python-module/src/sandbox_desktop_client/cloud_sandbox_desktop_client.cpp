// CloudSandboxDesktopClient: a sandbox's graphical desktop over the TCP tunnel.
#include <memory>
#include <optional>
#include <string>

#include "bridge/classes.h"
#include "bridge/client_options.h"
#include "sandbox_desktop_client/methods.h"
#include "foundation/text/secret_text.h"
#include "core/http_transport.h"
#include "sandboxes/proxy_routing.h"

namespace cloud::py {
// Named apart: the classes' files share a compiler run (cmake/sources.cmake).
namespace desktop_client_class {
namespace {

// Arguments are converted first, then the endpoint is resolved, the transport opened, the timeout
// checked and the session connected. That order decides which error a caller with several mistakes
// sees. A returned `Raised` means the Python exception is already set.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto proxy_url = to_text(a[0], "proxy_url");
  if (!proxy_url) return std::unexpected(proxy_url.error());
  auto sandbox_id = to_text(a[1], "sandbox_id");
  if (!sandbox_id) return std::unexpected(sandbox_id.error());
  // The defaults for port, `shared` and `connect_timeout_sec` are repeated in the signature text
  // of `kInfo`, so a change to one must be made in both places.
  std::uint16_t port = 5901;
  if (a.given(2)) {
    auto p = to_u16(a[2], "port");
    if (!p) return std::unexpected(p.error());
    port = *p;
  }
  auto password = to_optional_text(a[3], "password");
  if (!password) return std::unexpected(password.error());
  // Wiped on every way out; the connect wipes the copy it was handed.
  struct Wipe {
    // A reference, so that the destructor reaches the original string and not a copy. The guard is
    // declared after `password`, and locals are destroyed in reverse order, so it runs while the
    // string still exists.
    std::optional<std::string>& p;
    ~Wipe() {
      if (p) text::wipe(*p);
    }
  } wipe{*password};
  bool shared = true;
  if (a.given(4)) {
    auto v = to_bool(a[4], "shared");
    if (!v) return std::unexpected(v.error());
    shared = *v;
  }
  double connect_timeout_sec = 10.0;
  if (a.given(5)) {
    auto secs = to_f64(a[5], "connect_timeout_sec");
    if (!secs) return std::unexpected(secs.error());
    connect_timeout_sec = *secs;
  }
  // The client options start at index 6, right after `connect_timeout_sec` at 5; inserting a
  // constructor argument before them means shifting this number.
  auto options = to_client_options(a, 6);
  if (!options) return std::unexpected(options.error());
  auto endpoint = sdk::resolve_sandbox_proxy_endpoint(*proxy_url, *sandbox_id);
  if (!endpoint) {
    // Endpoint, timeout and connect errors arrive as plain values, so they have to be raised
    // before `Raised` is returned. Converters and `open_transport` hand over a `Raised` that can
    // be forwarded directly.
    raise(lazy_client_error(ExcType::Sandbox, endpoint.error()));
    return std::unexpected(Raised{});
  }
  auto transport =
      open_transport(with_client_options(sdk::HttpTransportConfig(endpoint->base_url), *options), ExcType::Sandbox);
  if (!transport) return std::unexpected(transport.error());
  // The range check follows the endpoint and the transport.
  auto timeout = parse_positive_seconds(connect_timeout_sec, "connect_timeout_sec");
  // With both a bad proxy URL and a timeout of 0, the URL error is the one reported.
  if (!timeout) {
    raise(timeout.error());
    return std::unexpected(Raised{});
  }
  // Moves the remaining endpoint fields out, so `endpoint` must not be read after this. The
  // transport above needed only its `base_url`.
  sdk::SandboxProxyClient proxy{std::move(*transport), std::move(endpoint->host_override), std::nullopt,
                                std::move(endpoint->sandbox_id_header)};
  // The connection is made during construction, so a Python object of this class does not come
  // into being without a session.
  auto session = desktop_methods::connect(std::move(proxy), std::move(*password), *timeout, port, shared);
  if (!session) {
    raise(session.error());
    return std::unexpected(Raised{});
  }
  auto state = std::make_unique<DesktopClientState>();
  state->session = std::move(*session);
  return NativeState::of(std::move(state));
}

// Exposed as attributes, read without a call, unlike the rows of the method table.
constexpr GetterRow kGetters[] = {{"width", &desktop_methods::width}, {"height", &desktop_methods::height}};

// Method table, in the class's published order.
constexpr MethodRow kMethods[] = {
    {"close",
        "close($self)\n"
        "--\n"
        "\n",
        true, &desktop_methods::close},
    {"screenshot_png",
        "screenshot_png($self, timeout_sec)\n"
        "--\n"
        "\n",
        false, &desktop_methods::screenshot_png},
    {"move_mouse",
        "move_mouse($self, x, y)\n"
        "--\n"
        "\n",
        false, &desktop_methods::move_mouse},
    {"mouse_press",
        "mouse_press($self, button=\"left\", x=None, y=None)\n"
        "--\n"
        "\n",
        false, &desktop_methods::mouse_press},
    {"mouse_release",
        "mouse_release($self, button=\"left\", x=None, y=None)\n"
        "--\n"
        "\n",
        false, &desktop_methods::mouse_release},
    {"click",
        "click($self, button=\"left\", x=None, y=None)\n"
        "--\n"
        "\n",
        false, &desktop_methods::click},
    {"double_click",
        "double_click($self, button=\"left\", x=None, y=None, delay_ms=50)\n"
        "--\n"
        "\n",
        false, &desktop_methods::double_click},
    {"scroll",
        "scroll($self, steps, x=None, y=None)\n"
        "--\n"
        "\n",
        false, &desktop_methods::scroll},
    {"key_down",
        "key_down($self, key)\n"
        "--\n"
        "\n",
        false, &desktop_methods::key_down},
    {"key_up",
        "key_up($self, key)\n"
        "--\n"
        "\n",
        false, &desktop_methods::key_up},
    {"press",
        "press($self, keys)\n"
        "--\n"
        "\n",
        false, &desktop_methods::press},
    {"type_text",
        "type_text($self, text)\n"
        "--\n"
        "\n",
        false, &desktop_methods::type_text},
};

// The "--" line and the blank line after it are the form CPython looks for when it derives a text
// signature from a docstring, so they have to stay as they are.
constexpr ClassInfo kInfo{
    "CloudSandboxDesktopClient",
    "CloudSandboxDesktopClient(proxy_url, sandbox_id, port=5901, password=None, shared=True, "
    "connect_timeout_sec=10.0, api_key=None, organization_id=None, project_id=None, "
    "user_agent=None)\n--\n\n",
    ExcType::Sandbox, &construct, kMethods, kGetters};

}  // namespace
}  // namespace desktop_client_class

// `kInfo` is a template argument here, which is why it must remain `constexpr`.
PyObject* cloud_sandbox_desktop_client_type() { return ClassGlue<desktop_client_class::kInfo>::type(); }

}  // namespace cloud::py
