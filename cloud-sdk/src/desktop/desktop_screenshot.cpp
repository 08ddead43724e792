// Screenshots: one FramebufferUpdateRequest for the whole screen, then server
// messages until an update has been drawn. The reading of a message can stop
// at a deadline and go on at the next screenshot from where it stood; the
// deadline is looked at before every part of a message, since a server that
// sends faster than it is read leaves the next part always buffered.
#include <chrono>
#include <cstdio>

#include "foundation/codec/png.h"
#include "desktop/desktop_session.h"

namespace cloud::sdk {
namespace {

using Clock = std::chrono::steady_clock;
using Stage = ServerMessageState::Stage;
using Deadline = std::optional<Clock::time_point>;

constexpr std::int32_t kRaw = 0;
// Encodings are signed on the wire: this one arrives as 0xFFFFFF21, so the RectHeader stage casts
// the be32 result to int32 before it compares.
constexpr std::int32_t kDesktopSize = -223;

const char* const kOutOfSync =
    "desktop session is out of sync after an earlier protocol failure; reconnect";

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would overflow
// a signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// What reading one whole server message gave.
struct Step {
  // TimedOut leaves s.reading where it stood, so the next call can resume; Other is a message that
  // was read whole but drew nothing.
  enum class Kind { Update, Other, TimedOut, Failed } kind = Kind::Other;
  bool resized = false;
  bool raw_seen = false;
  // Set when kind is Failed; capture dereferences it in that case without a test.
  std::optional<ClientError> error;
};

Step failed(ClientError e) { return Step{Step::Kind::Failed, false, false, std::move(e)}; }
Step of(Step::Kind kind, bool resized = false, bool raw_seen = false) {
  return Step{kind, resized, raw_seen, std::nullopt};
}

// A protocol fault: the stream now stands inside a message, unless the
// message was read to its end.
Step protocol_fault(DesktopSession& s, std::string message) {
  if (s.reading.stage != Stage::MessageType) s.out_of_sync = true;
  return failed(desktop_error(std::move(message)));
}

// The framebuffer is made when pixels first need it (see DesktopSession).
void make_framebuffer(DesktopSession& s) {
  // An existing buffer is kept with its earlier pixels, so new rectangles are drawn over the image
  // so far.
  if (!s.framebuffer.empty()) return;
  // Its size was checked when it was set, so this cannot fail.
  s.framebuffer = alloc_desktop_framebuffer(s.width, s.height).value();
}

// Copies the rectangle in s.reading into the framebuffer. It checks no bounds itself: the
// RectHeader stage has refused rectangles that leave the screen, and the caller has made the
// framebuffer and read exactly w * h pixels.
void draw_raw(DesktopSession& s, const std::vector<std::uint8_t>& pixels) {
  const auto& r = s.reading;
  const std::size_t bpp = s.pixel_format.bits_per_pixel / 8u;
  const bool client_format = s.pixel_format == kClientPixelFormat;
  for (std::size_t row = 0; row < r.h; ++row) {
    const std::uint8_t* src = pixels.data() + row * r.w * bpp;
    // The framebuffer has 4 bytes a pixel whatever the server's format. With width 1024, x 10, y 2
    // and row 1, the offset is (3 * 1024 + 10) * 4 = 12328.
    std::uint8_t* dst = s.framebuffer.data() + ((r.y + row) * std::size_t{s.width} + r.x) * 4;
    for (std::size_t col = 0; col < r.w; ++col, src += bpp, dst += 4) {
      if (client_format) {
        // Little-endian 32-bit with red at bit 16: blue, green, red, unused.
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        // The fourth source byte carries no alpha, so the pixel is made opaque here.
        dst[3] = 255;
      } else if (auto rgba = rfb_pixel_to_rgba(s.pixel_format, std::span(src, bpp))) {
        // A pixel that cannot be converted leaves its four bytes as they were.
        std::copy(rgba->begin(), rgba->end(), dst);
      }
    }
  }
}

// Reads (the rest of) one server message with `deadline` as its limit.
rt::awaitable<Step> read_server_message(DesktopSession& s, Deadline deadline) {
  // Each turn handles one part of a message: the first switch says how many bytes the stage needs,
  // the second uses them and moves to the next stage. The state changes only after read_exact has
  // delivered the whole part, so a time-out repeats the same stage with the same size.
  auto& r = s.reading;
  DesktopStream& t = *s.tunnel;
  for (;;) {
    if (deadline && Clock::now() >= *deadline) co_return of(Step::Kind::TimedOut);
    std::size_t need = 0;
    switch (r.stage) {
      case Stage::MessageType: need = 1; break;
      case Stage::UpdateHeader: need = 3; break;
      case Stage::RectHeader: need = 12; break;
      // Widened first, because the product of two 16-bit sides is otherwise computed as int. 640
      // by 480 at 32 bits needs 1228800 bytes.
      case Stage::RawPixels: need = std::size_t{r.w} * r.h * (s.pixel_format.bits_per_pixel / 8u); break;
      case Stage::ColourMapHeader: need = 5; break;
      case Stage::ColourMapEntries: need = r.length; break;
      case Stage::CutTextLength: need = 7; break;
      case Stage::CutText: need = r.length; break;
    }
    auto got = co_await t.read_exact(need, deadline);
    if (!got) {
      // An error without a value is the stream's way to report the deadline; a real failure
      // carries a ClientError.
      if (!got.error()) co_return of(Step::Kind::TimedOut);
      co_return failed(std::move(*got.error()));
    }
    const std::uint8_t* p = got->data();
    switch (r.stage) {
      case Stage::MessageType:
        switch (p[0]) {
          case 0: r.stage = Stage::UpdateHeader; break;
          case 1: r.stage = Stage::ColourMapHeader; break;
          // This type has no body, so its single byte is the whole message and the stage stays at
          // MessageType.
          case 2: co_return of(Step::Kind::Other);
          case 3: r.stage = Stage::CutTextLength; break;
          default:
            r.stage = Stage::MessageType;
            s.out_of_sync = true;  // its length is unknown
            co_return failed(desktop_error("unsupported VNC server message type " + std::to_string(p[0])));
        }
        break;
      case Stage::UpdateHeader:
        // The first of the three bytes is padding; the rectangle count follows it.
        r.rects_left = be16(p + 1);
        r.resized = false;
        r.raw_seen = false;
        // An update without rectangles still counts as one, and capture then encodes the image it
        // already has.
        if (r.rects_left == 0) {
          r.stage = Stage::MessageType;
          co_return of(Step::Kind::Update);
        }
        r.stage = Stage::RectHeader;
        break;
      case Stage::RectHeader: {
        const std::uint16_t x = be16(p), y = be16(p + 2), w = be16(p + 4), h = be16(p + 6);
        const auto encoding = static_cast<std::int32_t>(be32(p + 8));
        // Counted down before the pixels are read, so that zero in the RawPixels stage means the
        // rectangle just drawn was the last.
        --r.rects_left;
        if (encoding == kRaw) {
          // The sums are held in 32 bits: x 65000 with w 1000 gives 66000 and is refused, where 16
          // bits would wrap to 464.
          if (std::uint32_t{x} + w > s.width || std::uint32_t{y} + h > s.height) {
            // The refused rectangle's pixels are still unread and the stage is still RectHeader,
            // so protocol_fault marks the session out of sync.
            co_return protocol_fault(s, "desktop raw rectangle exceeds framebuffer bounds");
          }
          r.x = x;
          r.y = y;
          r.w = w;
          r.h = h;
          r.stage = Stage::RawPixels;
          break;
        }
        if (encoding == kDesktopSize) {
          if (auto ok = check_desktop_framebuffer_size(w, h); !ok) {
            // A DesktopSize rectangle has no data after its header. If it was the last one, the
            // message is fully read and the session stays usable at its old size; otherwise more
            // rectangles follow and the stream is given up.
            if (r.rects_left == 0) r.stage = Stage::MessageType;
            if (r.stage != Stage::MessageType) s.out_of_sync = true;
            co_return failed(std::move(ok.error()));
          }
          // The old image is gone; the new one costs nothing until drawn on.
          std::vector<std::uint8_t>().swap(s.framebuffer);
          s.width = w;
          s.height = h;
          // Keeps the pointer on the new screen: 1900 becomes 1279 when the width drops to 1280.
          // The size check has ruled out zero, so w - 1 cannot wrap.
          s.pointer_x = std::min<std::uint16_t>(s.pointer_x, static_cast<std::uint16_t>(w - 1));
          s.pointer_y = std::min<std::uint16_t>(s.pointer_y, static_cast<std::uint16_t>(h - 1));
          r.resized = true;
        } else {
          co_return protocol_fault(s, "unsupported VNC rectangle encoding " + std::to_string(encoding));
        }
        if (r.rects_left == 0) {
          r.stage = Stage::MessageType;
          co_return of(Step::Kind::Update, r.resized, r.raw_seen);
        }
        break;
      }
      case Stage::RawPixels:
        // A rectangle with an empty side is legal and has no pixels, so it allocates nothing.
        if (r.w != 0 && r.h != 0) {
          make_framebuffer(s);
          draw_raw(s, *got);
        }
        // Also set for an empty rectangle, so capture does not ask again after it.
        r.raw_seen = true;
        if (r.rects_left == 0) {
          r.stage = Stage::MessageType;
          co_return of(Step::Kind::Update, r.resized, r.raw_seen);
        }
        r.stage = Stage::RectHeader;
        break;
      case Stage::ColourMapHeader:
        // Each entry is three 16-bit colour values: 256 entries make 1536 bytes.
        r.length = std::uint32_t{be16(p + 3)} * 6;
        r.stage = Stage::ColourMapEntries;
        break;
      case Stage::ColourMapEntries:
        // The entries are read before the refusal, which leaves the stream at a message boundary;
        // the session is therefore not marked out of sync.
        r.stage = Stage::MessageType;
        co_return failed(desktop_error("desktop sessions do not support color-map VNC pixel formats"));
      case Stage::CutTextLength: {
        auto ok = check_rfb_declared_length(be32(p + 3), "server cut text");
        if (!ok) {
          // The text of the refused length is still in the stream and will not be skipped.
          s.out_of_sync = true;
          co_return failed(std::move(ok.error()));
        }
        r.length = *ok;
        r.stage = Stage::CutText;
        break;
      }
      case Stage::CutText:
        // The clipboard text is read only to get past it, then dropped.
        r.stage = Stage::MessageType;
        co_return of(Step::Kind::Other);
    }
  }
}

// Sends the request and reads messages until an update completes, then encodes the framebuffer. A
// message left half read by an earlier time-out is resumed by the first read here.
rt::awaitable<Result<std::vector<std::uint8_t>>> capture(DesktopSession& s, RequestTimeout timeout) {
  if (s.out_of_sync) co_return std::unexpected(desktop_error(kOutOfSync));
  const auto start = Clock::now();
  const auto limit = timeout.saturated();
  Deadline deadline;
  // Compared this way round because start + limit could overflow; a limit too long for the clock
  // means no deadline.
  if (limit < Clock::time_point::max() - start) {
    deadline = start + std::chrono::duration_cast<Clock::duration>(limit);
  }
  auto timed_out = [&] {
    return desktop_error("timed out waiting for desktop screenshot after " + desktop_seconds_text(timeout) + "s");
  };
  bool request_pending = true;
  for (;;) {
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(timed_out());
    if (request_pending) {
      // Type 3 with the incremental flag at 0 asks for the full contents, not just changes.
      // Position is 0,0 and the sides are big-endian: width 1280 is sent as 5, 0.
      const std::uint8_t request[10] = {3,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        static_cast<std::uint8_t>(s.width >> 8),
                                        static_cast<std::uint8_t>(s.width),
                                        static_cast<std::uint8_t>(s.height >> 8),
                                        static_cast<std::uint8_t>(s.height)};
      auto sent = co_await s.tunnel->write_all(request, deadline);
      if (!sent) {
        if (!sent.error()) co_return std::unexpected(timed_out());
        co_return std::unexpected(std::move(*sent.error()));
      }
      request_pending = false;
    }
    auto step = co_await read_server_message(s, deadline);
    switch (step.kind) {
      case Step::Kind::TimedOut: co_return std::unexpected(timed_out());
      case Step::Kind::Failed: co_return std::unexpected(std::move(*step.error));
      // The request is still unanswered, so the loop reads on without sending another.
      case Step::Kind::Other: continue;
      case Step::Kind::Update: break;
    }
    // A resize without pixels: ask again for the whole screen at its new size.
    if (step.resized && !step.raw_seen) {
      request_pending = true;
      continue;
    }
    break;
  }
  // The encoding is bounded too: that of a large screen takes seconds.
  if (deadline && Clock::now() >= *deadline) co_return std::unexpected(timed_out());
  // If no pixels have arrived since the last size change, this makes the blank image that is
  // encoded.
  make_framebuffer(s);
  auto png = codec::encode_rgba_png(s.framebuffer, s.width, s.height, deadline);
  // A failed encoding is reported as a time-out once the deadline has passed, since the encoder
  // was given the same deadline.
  if (!png && deadline && Clock::now() >= *deadline) co_return std::unexpected(timed_out());
  if (!png) co_return std::unexpected(desktop_error("failed to encode desktop screenshot: " + png.error()));
  co_return std::move(*png);
}

}  // namespace

rt::awaitable<Result<std::vector<std::uint8_t>>> desktop_screenshot_png(DesktopHandle handle,
                                                                        RequestTimeout timeout) {
  if (handle->inherited()) co_return std::unexpected(desktop_inherited_error());
  auto guard = co_await handle->lock.scoped_lock();
  // The guard outlives capture, so one call at a time uses the stream and s.reading. Capture
  // starts its clock only after the lock is held, so waiting for the lock does not count against
  // the time-out.
  co_return co_await capture(handle->session, timeout);
}

}  // namespace cloud::sdk
