// Pointer and key input: PointerEvent and KeyEvent messages, each written as
// its own tunnel message the moment it is built. Nothing is read back.
#include <chrono>
#include <limits>

#include "foundation/text/utf8.h"
#include "desktop/desktop_keys.h"
#include "desktop/desktop_session.h"

namespace cloud::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the six-byte message: type 5, the mask, then x and y with the high byte first, so x = 300
// goes out as 0x01 0x2C. The position comes from the session but the mask from the caller, which
// lets desktop_scroll send a momentary wheel bit without storing it in s.button_mask.
rt::awaitable<Result<void>> pointer_event(DesktopSession& s, std::uint8_t mask) {
  const std::uint8_t m[6] = {5, mask,
                             static_cast<std::uint8_t>(s.pointer_x >> 8), static_cast<std::uint8_t>(s.pointer_x),
                             static_cast<std::uint8_t>(s.pointer_y >> 8), static_cast<std::uint8_t>(s.pointer_y)};
  co_return co_await s.tunnel->write_all(m);
}

// Eight bytes: type 4, the down flag, two zero padding bytes, then the keysym with its high byte
// first. Enter (0xFF0D) ends the message as 00 00 FF 0D.
rt::awaitable<Result<void>> key_event(DesktopSession& s, bool down, std::uint32_t keysym) {
  const std::uint8_t m[8] = {4,
                             static_cast<std::uint8_t>(down ? 1 : 0),
                             0,
                             0,
                             static_cast<std::uint8_t>(keysym >> 24),
                             static_cast<std::uint8_t>(keysym >> 16),
                             static_cast<std::uint8_t>(keysym >> 8),
                             static_cast<std::uint8_t>(keysym)};
  co_return co_await s.tunnel->write_all(m);
}

// Valid coordinates run from 0 to width - 1 and height - 1. Both are checked before either is
// stored, so a refused move leaves the remembered position as it was.
rt::awaitable<Result<void>> move_to(DesktopSession& s, std::uint16_t x, std::uint16_t y) {
  if (x >= s.width) {
    co_return std::unexpected(desktop_error("mouse x coordinate " + std::to_string(x) + " is outside desktop width " +
                                   std::to_string(s.width)));
  }
  if (y >= s.height) {
    co_return std::unexpected(desktop_error("mouse y coordinate " + std::to_string(y) +
                                   " is outside desktop height " + std::to_string(s.height)));
  }
  // Stored before sending because pointer_event takes its coordinates from the session.
  s.pointer_x = x;
  s.pointer_y = y;
  // The current mask goes along with the move, so moving while a button is held acts as a drag
  // instead of releasing it.
  co_return co_await pointer_event(s, s.button_mask);
}

// With neither coordinate given this succeeds without sending anything, and the action that
// follows happens at the last stored position. One coordinate alone is an error.
rt::awaitable<Result<void>> move_to_optional(DesktopSession& s, OptCoord x, OptCoord y) {
  if (x && y) co_return co_await move_to(s, *x, *y);
  if (x || y) {
    co_return std::unexpected(desktop_error("desktop pointer actions require both x and y when specifying coordinates"));
  }
  co_return Result<void>{};
}

rt::awaitable<Result<void>> button(DesktopSession& s, std::string_view name, OptCoord x, OptCoord y, bool press) {
  // The move goes out first, under the old mask, so the pointer is already in place when the
  // button changes. A bad button name is noticed only after this move has been sent.
  if (auto moved = co_await move_to_optional(s, x, y); !moved) co_return moved;
  auto bit = parse_mouse_button(name);
  if (!bit) co_return std::unexpected(std::move(bit.error()));
  // Only the named button's bit changes, so other held buttons stay down. With left held (1),
  // pressing right (4) gives 5, and releasing left then gives 4.
  s.button_mask = press ? static_cast<std::uint8_t>(s.button_mask | *bit)
                        : static_cast<std::uint8_t>(s.button_mask & ~*bit);
  co_return co_await pointer_event(s, s.button_mask);
}

// The release passes no coordinates, so it lands where the press did and sends no second move.
// With coordinates given, a click is three messages: move, press, release.
rt::awaitable<Result<void>> click_at(DesktopSession& s, std::string_view name, OptCoord x, OptCoord y) {
  if (auto pressed = co_await button(s, name, x, y, true); !pressed) co_return pressed;
  co_return co_await button(s, name, std::nullopt, std::nullopt, false);
}

// Runs `body` on the session under its lock, unless the session is a
// forked child's copy or an earlier protocol fault left the stream out of step.
template <class Body>
rt::awaitable<Result<void>> locked(DesktopHandle h, Body body) {
  // Tested before the lock is touched, so a forked child's copy does not wait on it.
  if (h->inherited()) co_return std::unexpected(desktop_inherited_error());
  auto guard = co_await h->lock.scoped_lock();
  if (h->session.out_of_sync) {
    co_return std::unexpected(
        desktop_error("desktop session is out of sync after an earlier protocol failure; reconnect"));
  }
  // Awaited here rather than handed back, because the guard must stay alive until the body ends.
  // That keeps the messages of a multi-part action together, with no other action run through this
  // helper coming between them.
  co_return co_await body(h->session);
}

}  // namespace

rt::awaitable<Result<void>> desktop_move_mouse(DesktopHandle h, std::uint16_t x, std::uint16_t y) {
  co_return co_await locked(std::move(h), [x, y](DesktopSession& s) { return move_to(s, x, y); });
}

rt::awaitable<Result<void>> desktop_mouse_press(DesktopHandle h, std::string b, OptCoord x, OptCoord y) {
  // Capturing by reference works because b, x and y live in this coroutine's frame, which stays
  // suspended until locked() finishes. Returning the awaitable without awaiting it would leave the
  // references dangling.
  co_return co_await locked(std::move(h), [&](DesktopSession& s) { return button(s, b, x, y, true); });
}

rt::awaitable<Result<void>> desktop_mouse_release(DesktopHandle h, std::string b, OptCoord x, OptCoord y) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) { return button(s, b, x, y, false); });
}

rt::awaitable<Result<void>> desktop_click(DesktopHandle h, std::string b, OptCoord x, OptCoord y) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) { return click_at(s, b, x, y); });
}

rt::awaitable<Result<void>> desktop_double_click(DesktopHandle h, std::string b, OptCoord x, OptCoord y,
                                                 std::uint64_t delay_ms) {
  // The lock is held through the pause as well, so other input on this session waits until the
  // second click is done.
  co_return co_await locked(std::move(h), [&](DesktopSession& s) -> rt::awaitable<Result<void>> {
    if (auto first = co_await click_at(s, b, x, y); !first) co_return first;
    // A pause beyond what the clock holds saturates to "for ever".
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000);
    // The comparison comes before the multiplication because one millisecond above kMaxMs, times
    // 1000000, would overflow the signed 64-bit count.
    const auto pause = delay_ms > kMaxMs ? std::chrono::nanoseconds::max()
                                         : std::chrono::nanoseconds(static_cast<std::int64_t>(delay_ms) * 1000000);
    if (!co_await rt::sleep(pause)) co_return std::unexpected(desktop_error("desktop double click cancelled"));
    // No coordinates: the second click reuses the position stored by the first.
    co_return co_await click_at(s, b, std::nullopt, std::nullopt);
  });
}

rt::awaitable<Result<void>> desktop_scroll(DesktopHandle h, std::int32_t steps, OptCoord x, OptCoord y) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) -> rt::awaitable<Result<void>> {
    if (auto moved = co_await move_to_optional(s, x, y); !moved) co_return moved;
    // Zero steps with coordinates still moves the pointer, as the move has been sent by now.
    if (steps == 0) co_return Result<void>{};
    // RFB treats the wheel as buttons: bit value 8 scrolls up, 16 scrolls down.
    const std::uint8_t wheel = steps > 0 ? 8 : 16;
    // Widened before negating, since the lowest 32-bit value has no positive counterpart in 32
    // bits; -2147483648 becomes 2147483648.
    const std::uint64_t count = steps > 0 ? static_cast<std::uint64_t>(steps)
                                          : static_cast<std::uint64_t>(-static_cast<std::int64_t>(steps));
    for (std::uint64_t i = 0; i < count; ++i) {
      // Each step is a press and a release of the wheel bit, so -3 sends three pairs with 16. The
      // bit is added to the message only, which keeps held buttons down throughout.
      if (auto d = co_await pointer_event(s, static_cast<std::uint8_t>(s.button_mask | wheel)); !d) co_return d;
      if (auto u = co_await pointer_event(s, s.button_mask); !u) co_return u;
    }
    co_return Result<void>{};
  });
}

rt::awaitable<Result<void>> desktop_key_down(DesktopHandle h, std::string key) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) -> rt::awaitable<Result<void>> {
    // The name is resolved before anything is sent, so an unknown key produces no event. No record
    // of held keys is kept here; the caller has to pair this with desktop_key_up.
    auto sym = parse_desktop_key(key);
    if (!sym) co_return std::unexpected(std::move(sym.error()));
    co_return co_await key_event(s, true, *sym);
  });
}

rt::awaitable<Result<void>> desktop_key_up(DesktopHandle h, std::string key) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) -> rt::awaitable<Result<void>> {
    auto sym = parse_desktop_key(key);
    if (!sym) co_return std::unexpected(std::move(sym.error()));
    co_return co_await key_event(s, false, *sym);
  });
}

rt::awaitable<Result<void>> desktop_press_keys(DesktopHandle h, std::vector<std::string> keys) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) -> rt::awaitable<Result<void>> {
    if (keys.empty()) co_return std::unexpected(desktop_error("desktop press requires at least one key"));
    // All names are resolved before the first key goes down. Otherwise an unknown third name would
    // leave the first two held on the remote side.
    std::vector<std::uint32_t> syms;
    for (const auto& k : keys) {
      auto sym = parse_desktop_key(k);
      if (!sym) co_return std::unexpected(std::move(sym.error()));
      syms.push_back(*sym);
    }
    for (auto sym : syms) {
      if (auto d = co_await key_event(s, true, sym); !d) co_return d;
    }
    // Released in reverse, so modifiers listed first cover the whole stroke: ctrl, shift, t goes
    // down in that order and comes up as t, shift, ctrl.
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) {
      if (auto u = co_await key_event(s, false, *it); !u) co_return u;
    }
    co_return Result<void>{};
  });
}

rt::awaitable<Result<void>> desktop_type_text(DesktopHandle h, std::string text) {
  co_return co_await locked(std::move(h), [&](DesktopSession& s) -> rt::awaitable<Result<void>> {
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Decoding advances pos past one character at a time, and each is sent before the next is
      // decoded. Text ahead of an invalid sequence or a refused control character has therefore
      // already been typed when the error returns.
      auto cp = cloud::text::decode_utf8(text, pos);
      if (!cp) co_return std::unexpected(desktop_error("desktop text is not valid UTF-8"));
      // Uses the character rule directly, not parse_desktop_key, which would trim spaces and line
      // feeds away.
      auto sym = keysym_for_char(*cp);
      if (!sym) co_return std::unexpected(std::move(sym.error()));
      if (auto d = co_await key_event(s, true, *sym); !d) co_return d;
      if (auto u = co_await key_event(s, false, *sym); !u) co_return u;
    }
    co_return Result<void>{};
  });
}

}  // namespace cloud::sdk
