// One connected VNC desktop through the sandbox proxy's tunnel: the RFB
// client side (RFC 6143, versions 3.3, 3.7 and 3.8) with its handshake,
// screenshots from Raw and DesktopSize updates, and pointer and key input.
//
//   auto handle = co_await connect_desktop_session(proxy, password, timeout, 5901, true);
//   auto png = co_await desktop_screenshot_png(*handle, {5, 0});
//   co_await desktop_click(*handle, "left", 10, 20);
//
// Every operation takes the session's lock for its whole length.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client_error.h"
#include "foundation/runtime/per_process.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "desktop/desktop_tunnel.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

// The client error that ends a desktop call on a fault of the peer or the caller.
inline ClientError desktop_error(std::string message) { return ClientError::client(std::move(message)); }

struct PixelFormat {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t depth = 24;
  bool big_endian = false;
  bool true_colour = true;
  std::uint16_t red_max = 255, green_max = 255, blue_max = 255;
  std::uint8_t red_shift = 16, green_shift = 8, blue_shift = 0;
  bool operator==(const PixelFormat&) const = default;
};

// The format the client asks for: 32 bits, little-endian, 8 bits a colour.
inline constexpr PixelFormat kClientPixelFormat{};
inline constexpr std::uint16_t kMaxFramebufferSide = 8192;
inline constexpr std::uint32_t kMaxDeclaredLength = 1048576;

// A time-out in seconds with two decimals, as the time-out messages show it.
std::string desktop_seconds_text(const RequestTimeout& t);

Result<PixelFormat> parse_rfb_pixel_format(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 16> write_rfb_pixel_format(const PixelFormat& f);
Result<std::array<std::uint8_t, 4>> rfb_pixel_to_rgba(const PixelFormat& f,
                                                      std::span<const std::uint8_t> pixel);
Result<std::uint32_t> check_rfb_declared_length(std::uint32_t length, std::string_view what);
std::string format_rfb_version(std::uint16_t minor);
// The framebuffer's limits: both sides 1 to 8192.
Result<void> check_desktop_framebuffer_size(std::uint16_t width, std::uint16_t height);
Result<std::vector<std::uint8_t>> alloc_desktop_framebuffer(std::uint16_t width, std::uint16_t height);
Result<std::array<std::uint8_t, 16>> vnc_auth_response(std::span<const std::uint8_t> password,
                                                       std::span<const std::uint8_t> challenge);

// Where the reading of a server message stands between screenshots: a
// screenshot whose time ran out mid-message carries on from here.
struct ServerMessageState {
  enum class Stage : std::uint8_t {
    MessageType,
    UpdateHeader,
    RectHeader,
    RawPixels,
    ColourMapHeader,
    ColourMapEntries,
    CutTextLength,
    CutText,
  };
  Stage stage = Stage::MessageType;
  std::uint16_t rects_left = 0;
  bool resized = false;
  bool raw_seen = false;
  std::uint16_t x = 0, y = 0, w = 0, h = 0;  // the Raw rectangle whose pixels come next
  std::uint32_t length = 0;                  // colour-map entry bytes, or cut text bytes
};

struct DesktopSession {
  std::unique_ptr<DesktopStream> tunnel;
  // RGBA, width * height * 4; empty, and so all transparent black, until
  // pixels are drawn after the handshake or a size change: a server may
  // resize many times an update, and only the pixels it sends cost memory.
  std::vector<std::uint8_t> framebuffer;
  PixelFormat pixel_format = kClientPixelFormat;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t pointer_x = 0;
  std::uint16_t pointer_y = 0;
  std::uint8_t button_mask = 0;
  ServerMessageState reading;
  // Set by a protocol fault that left the stream inside a message: nothing
  // read after it could be trusted.
  bool out_of_sync = false;
};

// The session behind its lock; shared by the Python object and the calls.
struct DesktopSessionCell {
  rt::AsyncMutex lock;
  DesktopSession session;
  // A forked child shares the session's socket with the parent, and the
  // lock and the socket belong to the parent's runtime: the child never
  // takes the lock, touches the stream or destroys the cell.
  std::uint64_t fork_generation = rt::fork_generation();
  bool inherited() const { return fork_generation != rt::fork_generation(); }
};
using DesktopHandle = std::shared_ptr<DesktopSessionCell>;

// The error of every call on a session opened before a fork, in the child.
inline ClientError desktop_inherited_error() {
  return desktop_error("desktop session was opened before fork; make a new client in this process");
}
// Lets go of the handle. In a forked child the cell is kept, never
// destroyed: destroying it would take the socket off the parent's epoll
// instance they share.
void release_desktop_handle(DesktopHandle& handle);

// Probe, tunnel and handshake under one time-out. The password is wiped
// when the handshake no longer needs it.
rt::awaitable<Result<DesktopHandle>> connect_desktop_session(SandboxProxyClient proxy,
                                                             std::optional<std::string> password,
                                                             RequestTimeout connect_timeout,
                                                             std::uint16_t port, bool shared);
// The RFB handshake on a connected stream, which the session then owns.
rt::awaitable<Result<DesktopSession>> rfb_handshake(std::unique_ptr<DesktopStream> stream,
                                                   const std::optional<std::string>& password, bool shared);
// Without the time-out. A deadline bounds each probe request by itself,
// however the peer fills the socket: on the caller's own thread, where one
// read of the engine can hold the thread, no timer fires to cancel it. (The
// tunnel and the RFB steps wait on the caller's executor between reads, so
// the time-out's cancellation reaches them.)
rt::awaitable<Result<DesktopSession>> desktop_handshake(
    const SandboxProxyClient& proxy, const std::optional<std::string>& password, std::uint16_t port,
    bool shared, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// In a forked child: nothing is sent, and it succeeds.
rt::awaitable<Result<void>> close_desktop_session(DesktopHandle handle);

rt::awaitable<Result<std::vector<std::uint8_t>>> desktop_screenshot_png(DesktopHandle handle,
                                                                        RequestTimeout timeout);
rt::awaitable<Result<std::pair<std::uint16_t, std::uint16_t>>> desktop_framebuffer_size(DesktopHandle handle);

// Input. Coordinates are optional where a method may leave the pointer where it is.
using OptCoord = std::optional<std::uint16_t>;
rt::awaitable<Result<void>> desktop_move_mouse(DesktopHandle h, std::uint16_t x, std::uint16_t y);
rt::awaitable<Result<void>> desktop_mouse_press(DesktopHandle h, std::string button, OptCoord x, OptCoord y);
rt::awaitable<Result<void>> desktop_mouse_release(DesktopHandle h, std::string button, OptCoord x, OptCoord y);
rt::awaitable<Result<void>> desktop_click(DesktopHandle h, std::string button, OptCoord x, OptCoord y);
rt::awaitable<Result<void>> desktop_double_click(DesktopHandle h, std::string button, OptCoord x,
                                                 OptCoord y, std::uint64_t delay_ms);
rt::awaitable<Result<void>> desktop_scroll(DesktopHandle h, std::int32_t steps, OptCoord x, OptCoord y);
rt::awaitable<Result<void>> desktop_key_down(DesktopHandle h, std::string key);
rt::awaitable<Result<void>> desktop_key_up(DesktopHandle h, std::string key);
rt::awaitable<Result<void>> desktop_press_keys(DesktopHandle h, std::vector<std::string> keys);
rt::awaitable<Result<void>> desktop_type_text(DesktopHandle h, std::string text);

}  // namespace cloud::sdk
