// CloudSandboxDesktopClient's methods. Each body converts its arguments in
// signature order, then runs one session operation to its end on this thread
// with the GIL held (no retry, no notice) and maps its error.
#include "sandbox_desktop_client/methods.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/classes.h"
#include "bridge/results.h"
#include "foundation/text/secret_text.h"
#include "foundation/runtime/runtime.h"

namespace cloud::py::desktop_methods {
namespace {

using sdk::OptCoord;

sdk::RequestTimeout timeout_of(const Seconds& s) { return sdk::RequestTimeout{s.secs, s.nanos}; }

// The reference points into the instance's own state, whose destructor releases the handle, so it
// is good only while the instance lives. Callers use it within one call and don't keep it.
const sdk::DesktopHandle& session_of(PyObject* self) { return state_of<DesktopClientState>(self).session; }

// One attempt on the runtime from this thread. A call from one of the
// runtime's own threads, or from inside another blocking call, would starve
// what it waits for and is refused.
template <class T>
std::expected<T, LazyError> run(rt::awaitable<sdk::Result<T>> op) {
  // Two results are nested here. The outer one fails when the runtime would not or could not drive
  // the operation, and it becomes an "internal" sandbox error carrying the runtime's text. The
  // inner one is the operation's own answer, and its error goes through the usual client error
  // mapping.
  auto r = rt::block_on(std::move(op));
  if (!r) {
    return std::unexpected(LazyError{ExcType::Sandbox, {"internal", std::nullopt, r.error().text}});
  }
  if (!*r) return std::unexpected(lazy_client_error(ExcType::Sandbox, r->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

PyObject* finish(std::expected<void, LazyError> r) {
  if (!r) return raise(r.error());
  return py_none();
}

// None or omitted is no coordinate; false when the conversion raised.
bool coord(const Bound& a, std::size_t i, const char* name, OptCoord& out) {
  // Success with `out` left empty, so the session operation can tell "no coordinate" from a
  // coordinate of 0.
  if (a.absent(i)) return true;
  auto v = to_u16(a[i], name);
  if (!v) return false;
  out = *v;
  return true;
}

struct ButtonArgs {
  std::string button = "left";
  OptCoord x, y;
};

// Reads slot 0 as the button, slot 1 as x and slot 2 as y; a method with further arguments, such
// as double_click, reads them itself from slot 3 on. The `||` stops at the first failed
// coordinate, so y is not converted once x has raised.
Conv<ButtonArgs> button_args(const Bound& a) {
  ButtonArgs out;
  if (a.given(0)) {
    auto b = to_text(a[0], "button");
    if (!b) return std::unexpected(b.error());
    out.button = std::move(*b);
  }
  if (!coord(a, 1, "x", out.x) || !coord(a, 2, "y", out.y)) return std::unexpected(Raised{});
  return out;
}

template <class Op>
PyObject* button_method(PyObject* self, const Bound& a, Op op) {
  auto args = button_args(a);
  // The conversion has already set the Python exception, so null is returned without another
  // raise. Errors from `run` are still unraised and go through `finish`.
  if (!args) return nullptr;
  return finish(run(op(session_of(self), std::move(args->button), args->x, args->y)));
}

template <class Op>
PyObject* key_method(PyObject* self, const Bound& a, Op op) {
  auto key = to_text(a[0], "key");
  if (!key) return nullptr;
  return finish(run(op(session_of(self), std::move(*key))));
}

}  // namespace

std::expected<sdk::DesktopHandle, LazyError> connect(sdk::SandboxProxyClient proxy,
                                                     std::optional<std::string> password,
                                                     Seconds connect_timeout, std::uint16_t port,
                                                     bool shared) {
  // The operation takes the password before the wipe below; wiping first would hand it blanked
  // text.
  auto op = sdk::connect_desktop_session(std::move(proxy), std::move(password),
                                         timeout_of(connect_timeout), port, shared);
  // A short text's bytes stay in the moved-from string's own buffer.
  if (password) text::wipe(*password);
  return run(std::move(op));
}

PyObject* close(PyObject* self, const Bound&) { return finish(run(sdk::close_desktop_session(session_of(self)))); }

PyObject* screenshot_png(PyObject* self, const Bound& a) {
  auto secs = to_f64(a[0], "timeout_sec");
  if (!secs) return nullptr;
  // The two checks report differently: to_f64 has already raised on failure, while
  // parse_positive_seconds hands back an error that must be raised here.
  auto timeout = parse_positive_seconds(*secs, "timeout_sec");
  if (!timeout) return raise(timeout.error());
  auto png = run(sdk::desktop_screenshot_png(session_of(self), timeout_of(*timeout)));
  if (!png) return raise(png.error());
  return py_bytes(*png);
}

// Both coordinates are required here, so they skip `coord` and its None handling. Conversion to 16
// bits limits each to 0 through 65535.
PyObject* move_mouse(PyObject* self, const Bound& a) {
  auto x = to_u16(a[0], "x");
  if (!x) return nullptr;
  auto y = to_u16(a[1], "y");
  if (!y) return nullptr;
  return finish(run(sdk::desktop_move_mouse(session_of(self), *x, *y)));
}

PyObject* mouse_press(PyObject* self, const Bound& a) { return button_method(self, a, &sdk::desktop_mouse_press); }
PyObject* mouse_release(PyObject* self, const Bound& a) {
  return button_method(self, a, &sdk::desktop_mouse_release);
}
PyObject* click(PyObject* self, const Bound& a) { return button_method(self, a, &sdk::desktop_click); }

PyObject* double_click(PyObject* self, const Bound& a) {
  auto args = button_args(a);
  if (!args) return nullptr;
  // Used when the caller gives no delay_ms; a given value replaces it, 0 included.
  std::uint64_t delay_ms = 50;
  if (a.given(3)) {
    auto d = to_u64(a[3], "delay_ms");
    if (!d) return nullptr;
    delay_ms = *d;
  }
  return finish(run(sdk::desktop_double_click(session_of(self), std::move(args->button), args->x, args->y,
                                              delay_ms)));
}

PyObject* scroll(PyObject* self, const Bound& a) {
  // Signed, so a negative count passes the conversion and reaches the session operation unchanged.
  auto steps = to_i32(a[0], "steps");
  if (!steps) return nullptr;
  OptCoord x, y;
  if (!coord(a, 1, "x", x) || !coord(a, 2, "y", y)) return nullptr;
  return finish(run(sdk::desktop_scroll(session_of(self), *steps, x, y)));
}

PyObject* key_down(PyObject* self, const Bound& a) { return key_method(self, a, &sdk::desktop_key_down); }
PyObject* key_up(PyObject* self, const Bound& a) { return key_method(self, a, &sdk::desktop_key_up); }

PyObject* press(PyObject* self, const Bound& a) {
  auto keys = to_text_list(a[0], "keys");
  if (!keys) return nullptr;
  return finish(run(sdk::desktop_press_keys(session_of(self), std::move(*keys))));
}

PyObject* type_text(PyObject* self, const Bound& a) {
  auto text = to_text(a[0], "text");
  if (!text) return nullptr;
  return finish(run(sdk::desktop_type_text(session_of(self), std::move(*text))));
}

// Not cached: each read runs a framebuffer size operation and takes the first of the pair, while
// `height` runs its own and takes the second. Reading both therefore costs two operations, and the
// size may change between them.
PyObject* width(PyObject* self) {
  auto size = run(sdk::desktop_framebuffer_size(session_of(self)));
  if (!size) return raise(size.error());
  return detail::or_fault(PyLong_FromUnsignedLong(size->first));
}

PyObject* height(PyObject* self) {
  auto size = run(sdk::desktop_framebuffer_size(session_of(self)));
  if (!size) return raise(size.error());
  return detail::or_fault(PyLong_FromUnsignedLong(size->second));
}

}  // namespace cloud::py::desktop_methods
