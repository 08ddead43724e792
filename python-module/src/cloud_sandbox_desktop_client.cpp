// CloudSandboxDesktopClient: a sandbox's graphical desktop over the TCP tunnel.
#include <memory>
#include <optional>
#include <string>

#include "bridge/classes.h"

namespace cloud::py {
namespace {

// Connection settings of one desktop client, all of them plain values. The member initialisers
// repeat the defaults of the Python signature in kInfo, so a changed default has to be changed in
// both places.
struct DesktopClientArgs {
  std::string proxy_url, sandbox_id;
  // Sixteen bits cover the whole TCP port range, 0 to 65535.
  std::uint16_t port = 5901;
  std::optional<std::string> password;
  bool shared = true;
  Seconds connect_timeout{10, 0};
  std::optional<std::string> api_key, organization_id, project_id, user_agent;
};

// Converts the ten arguments in positional order and stores them. It opens no connection, so an
// unreachable proxy does not fail here.
std::expected<NativeState, Raised> construct(const Bound& a) {
  auto s = std::make_unique<DesktopClientArgs>();
  auto proxy_url = to_text(a[0], "proxy_url");
  if (!proxy_url) return std::unexpected(proxy_url.error());
  s->proxy_url = std::move(*proxy_url);
  auto sandbox_id = to_text(a[1], "sandbox_id");
  if (!sandbox_id) return std::unexpected(sandbox_id.error());
  s->sandbox_id = std::move(*sandbox_id);
  // When the argument is not given, the member initialiser supplies the value. The shared flag
  // below works the same way.
  if (a.given(2)) {
    auto port = to_u16(a[2], "port");
    if (!port) return std::unexpected(port.error());
    s->port = *port;
  }
  auto password = to_optional_text(a[3], "password");
  if (!password) return std::unexpected(password.error());
  s->password = std::move(*password);
  if (a.given(4)) {
    auto shared = to_bool(a[4], "shared");
    if (!shared) return std::unexpected(shared.error());
    s->shared = *shared;
  }
  // Held as a plain double until all conversions are done. If the timeout is out of range and
  // user_agent cannot be converted, the caller therefore sees the user_agent error.
  double connect_timeout_sec = 10.0;
  if (a.given(5)) {
    auto secs = to_f64(a[5], "connect_timeout_sec");
    if (!secs) return std::unexpected(secs.error());
    connect_timeout_sec = *secs;
  }
  // Entry i of both arrays belongs to argument i + 6: api_key is 6 and user_agent is 9. The order
  // must stay that of the signature.
  std::optional<std::string>* optional[] = {&s->api_key, &s->organization_id, &s->project_id,
                                            &s->user_agent};
  const char* names[] = {"api_key", "organization_id", "project_id", "user_agent"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = to_optional_text(a[i + 6], names[i]);
    if (!v) return std::unexpected(v.error());
    *optional[i] = std::move(*v);
  }
  // The range check follows the conversion of every argument.
  auto checked = parse_positive_seconds(connect_timeout_sec, "connect_timeout_sec");
  if (!checked) {
    // The range check only returns its error, so the exception is set here before the Raised
    // marker goes back.
    raise(checked.error());
    return std::unexpected(Raised{});
  }
  // Runs on every successful construction. Without the argument, the local default of 10.0 has
  // gone through the same check and replaces the member initialiser.
  s->connect_timeout = *checked;
  return NativeState::of(std::move(s));
}

// Properties are listed apart from methods and reach the class through the last member of kInfo,
// where a class without properties passes an empty list.
constexpr GetterRow kGetters[] = {{"width", nullptr}, {"height", nullptr}};

// Method table, in the class's published order; a null body raises the
// class's "not implemented yet" error.
constexpr MethodRow kMethods[] = {
    {"close",
        "close($self)\n"
        "--\n"
        "\n",
        true, nullptr},
    {"screenshot_png",
        "screenshot_png($self, timeout_sec)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"move_mouse",
        "move_mouse($self, x, y)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"mouse_press",
        "mouse_press($self, button=\"left\", x=None, y=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"mouse_release",
        "mouse_release($self, button=\"left\", x=None, y=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"click",
        "click($self, button=\"left\", x=None, y=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"double_click",
        "double_click($self, button=\"left\", x=None, y=None, delay_ms=50)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"scroll",
        "scroll($self, steps, x=None, y=None)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"key_down",
        "key_down($self, key)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"key_up",
        "key_up($self, key)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"press",
        "press($self, keys)\n"
        "--\n"
        "\n",
        false, nullptr},
    {"type_text",
        "type_text($self, text)\n"
        "--\n"
        "\n",
        false, nullptr},
};

// The parameter order matches the indices 0 to 9 read by construct. The defaults shown for port,
// shared and connect_timeout_sec are text only; the effective values are set in DesktopClientArgs
// and construct.
constexpr ClassInfo kInfo{
    "CloudSandboxDesktopClient",
    "CloudSandboxDesktopClient(proxy_url, sandbox_id, port=5901, password=None, shared=True, "
    "connect_timeout_sec=10.0, api_key=None, organization_id=None, project_id=None, "
    "user_agent=None)\n--\n\n",
    ExcType::Sandbox, &construct, kMethods, kGetters};

}  // namespace

// Gives other sources the type object while kInfo and the state type stay private.
PyObject* cloud_sandbox_desktop_client_type() { return ClassGlue<kInfo>::type(); }

}  // namespace cloud::py
