#pragma once
// The method bodies of CloudSandboxDesktopClient. Every call makes one
// attempt on the runtime, driven on the calling thread with the GIL held:
// nothing a desktop operation waits for needs the GIL.
#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bridge/args.h"
#include "bridge/error_map.h"
#include "desktop/desktop_session.h"

namespace cloud::py {

struct DesktopClientState {
  DesktopClientState() = default;
  DesktopClientState(const DesktopClientState&) = delete;
  DesktopClientState& operator=(const DesktopClientState&) = delete;
  ~DesktopClientState() { sdk::release_desktop_handle(session); }
  sdk::DesktopHandle session;
};

namespace desktop_methods {

#define CLOUD_DESKTOP_METHODS(X) \
  X(close)                       \
  X(screenshot_png)              \
  X(move_mouse)                  \
  X(mouse_press)                 \
  X(mouse_release)               \
  X(click)                       \
  X(double_click)                \
  X(scroll)                      \
  X(key_down)                    \
  X(key_up)                      \
  X(press)                       \
  X(type_text)

#define CLOUD_DESKTOP_DECLARE(name) PyObject* name(PyObject* self, const Bound& args);
CLOUD_DESKTOP_METHODS(CLOUD_DESKTOP_DECLARE)
#undef CLOUD_DESKTOP_DECLARE

PyObject* width(PyObject* self);
PyObject* height(PyObject* self);

// The constructor's connect: probe, tunnel and handshake under the
// connect time-out; the password is wiped afterwards.
std::expected<sdk::DesktopHandle, LazyError> connect(sdk::SandboxProxyClient proxy,
                                                     std::optional<std::string> password,
                                                     Seconds connect_timeout, std::uint16_t port,
                                                     bool shared);

}  // namespace desktop_methods
}  // namespace cloud::py
