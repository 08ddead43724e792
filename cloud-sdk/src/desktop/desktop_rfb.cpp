// The RFB client's side of the connection (RFC 6143): version and security
// negotiation, ClientInit and ServerInit, the encodings asked for, and the
// pixel-format helpers. It only sees a byte stream.
#include <algorithm>
#include <cstdio>

#include "foundation/crypto/des.h"
#include "foundation/crypto/secure_wipe.h"
#include "foundation/text/utf8.h"
#include "desktop/desktop_session.h"

namespace cloud::sdk {

namespace {

using Bytes = std::vector<std::uint8_t>;

rt::awaitable<Result<std::uint8_t>> read_u8(DesktopStream& t) {
  auto b = co_await t.read_exact(1);
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return (*b)[0];
}
// RFB integers arrive with the high byte first: 0x04 0x00 reads as 1024.
rt::awaitable<Result<std::uint16_t>> read_u16(DesktopStream& t) {
  auto b = co_await t.read_exact(2);
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
}
rt::awaitable<Result<std::uint32_t>> read_u32(DesktopStream& t) {
  auto b = co_await t.read_exact(4);
  if (!b) co_return std::unexpected(std::move(b.error()));
  // Each shifted byte is widened to unsigned first. A plain byte would promote to signed int, and
  // shifting 0x80 or more by 24 would run into the sign bit.
  co_return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) |
      (std::uint32_t{(*b)[2]} << 8) | (*b)[3];
}

rt::awaitable<Result<void>> write(DesktopStream& t, std::span<const std::uint8_t> bytes) {
  co_return co_await t.write_all(bytes);
}

// The reason text that follows a failed negotiation: its length, then bytes.
rt::awaitable<Result<std::string>> read_reason(DesktopStream& t, std::string_view if_not_utf8) {
  auto length = co_await read_u32(t);
  if (!length) co_return std::unexpected(std::move(length.error()));
  // The length comes from the server, so it is checked before it decides how much to read.
  auto ok = check_rfb_declared_length(*length, "security failure reason");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto bytes = co_await t.read_exact(*length);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // Text that is not UTF-8 is replaced by the caller's wording and is not an error, so the caller
  // can still report the refusal itself.
  if (!cloud::text::is_valid_utf8(text)) co_return std::string(if_not_utf8);
  co_return text;
}

// Status 0 is success and any other value ends in an error. Only protocol 3.8 sends a reason after
// a failure, so the caller must say whether one follows; waiting for text that an older server
// does not send would stall the connection.
rt::awaitable<Result<void>> read_security_result(DesktopStream& t, bool reason_follows) {
  auto status = co_await read_u32(t);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (*status == 0) co_return Result<void>{};
  std::string reason;
  if (reason_follows) {
    auto r = co_await read_reason(t, "authentication failed");
    if (!r) co_return std::unexpected(std::move(r.error()));
    reason = std::move(*r);
  } else if (*status == 1) {
    reason = "authentication failed";
  } else {
    reason = "security handshake failed with status " + std::to_string(*status);
  }
  co_return std::unexpected(desktop_error("VNC security negotiation failed: " + reason));
}

// An unsigned 16-bit decimal number: an optional "+", then digits.
std::optional<std::string> parse_u16(std::string_view s, std::uint16_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::string("empty number");
  std::uint32_t v = 0;
  // Digits are checked in a pass of their own, so "99999x" is reported as an invalid digit and not
  // as too large.
  for (char c : s) {
    if (c < '0' || c > '9') return std::string("invalid digit in number");
  }
  for (char c : s) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v stays below 655360 and cannot wrap.
    if (v > 0xFFFF) return std::string("number too large for 16 bits");
  }
  out = static_cast<std::uint16_t>(v);
  // The result is inverted from the usual sense: empty means success and a string is the error.
  // The output is written only on success.
  return std::nullopt;
}

std::string collect_security_types(std::span<const std::uint8_t> types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(types[i]);
  }
  return out;
}

// Reads the server's 12-byte banner and answers with the version to use. The minor number returned
// steers the whole of negotiate_security.
rt::awaitable<Result<std::uint16_t>> negotiate_version(DesktopStream& t) {
  auto banner = co_await t.read_exact(12);
  if (!banner) co_return std::unexpected(std::move(banner.error()));
  const std::string text(banner->begin(), banner->end());
  if (auto bad = cloud::text::validate_utf8(text)) {
    co_return std::unexpected(desktop_error("invalid VNC protocol banner: " + bad->message()));
  }
  std::string_view body(text);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is stored too. "RFB 003.008" splits into
  // "RFB", "003" and "008". Doubled separators produce empty pieces, which then fail the count of
  // three.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ' ' || body[i] == '.') {
      pieces.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 3 || pieces[0] != "RFB") {
    co_return std::unexpected(desktop_error("invalid VNC protocol banner `" + text + "`"));
  }
  std::uint16_t major = 0, minor = 0;
  if (auto bad = parse_u16(pieces[1], major)) {
    co_return std::unexpected(desktop_error("invalid VNC protocol major version: " + *bad));
  }
  if (auto bad = parse_u16(pieces[2], minor)) {
    co_return std::unexpected(desktop_error("invalid VNC protocol minor version: " + *bad));
  }
  // The answer is always 3.8, 3.7 or 3.3. Within major version 3, minor 7 keeps 7 and anything
  // lower drops to 3, so 3.5 is answered with 3.3. Everything else, including other major
  // versions, gets 3.8.
  std::uint16_t chosen = 8;
  if (major == 3 && minor == 7) chosen = 7;
  if (major == 3 && minor < 7) chosen = 3;
  const std::string reply = format_rfb_version(chosen);
  auto sent = co_await write(t, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return chosen;
}

// The message layout depends on the version. Under 3.3 the server dictates a single 32-bit type;
// under 3.7 and 3.8 it sends a count and a list, and the client picks one. Type 1 means no
// authentication and type 2 a password challenge.
rt::awaitable<Result<void>> negotiate_security(DesktopStream& t, std::uint16_t minor,
                                               const std::optional<std::string>& password) {
  Bytes offer;
  if (minor == 3) {
    auto type = co_await read_u32(t);
    if (!type) co_return std::unexpected(std::move(type.error()));
    if (*type != 0) offer.push_back(static_cast<std::uint8_t>(*type));
  } else {
    auto count = co_await read_u8(t);
    if (!count) co_return std::unexpected(std::move(count.error()));
    if (*count != 0) {
      auto types = co_await t.read_exact(*count);
      if (!types) co_return std::unexpected(std::move(types.error()));
      offer = std::move(*types);
    }
  }
  // A zero type or a zero count is the server's refusal, and in each version a reason string comes
  // next on the stream.
  if (offer.empty()) {
    auto reason = co_await read_reason(t, "unknown reason");
    if (!reason) co_return std::unexpected(std::move(reason.error()));
    co_return std::unexpected(desktop_error("VNC security negotiation failed: " + *reason));
  }
  auto offers = [&](std::uint8_t type) { return std::find(offer.begin(), offer.end(), type) != offer.end(); };
  std::uint8_t chosen = 0;
  if (minor == 3) {
    // Under 3.3 there is nothing to choose, so the dictated type is either one of the two handled
    // here or an error.
    chosen = offer[0];
    if (chosen != 1 && chosen != 2) {
      co_return std::unexpected(desktop_error("unsupported VNC security types advertised by server: [" +
                                     collect_security_types(offer) + "]"));
    }
  } else if (password && offers(2)) {
    // A supplied password makes type 2 win over type 1. For an offer of [1, 2], the choice is 2
    // with a password and 1 without. If only type 1 is offered, the password goes unused.
    chosen = 2;
  } else if (offers(1)) {
    chosen = 1;
  } else if (offers(2)) {
    co_return std::unexpected(
        desktop_error("VNC server requires password authentication but no password was provided"));
  } else {
    co_return std::unexpected(desktop_error("unsupported VNC security types advertised by server: [" +
                                   collect_security_types(offer) + "]"));
  }
  // A 3.3 server has already decided and expects no selection byte; sending one would be taken as
  // the start of the next message.
  if (minor != 3) {
    const std::uint8_t pick[1] = {chosen};
    auto sent = co_await write(t, pick);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  if (chosen == 2) {
    // Reached only under 3.3, because the selection above picks type 2 on its own only when a
    // password is present.
    if (!password) {
      co_return std::unexpected(
          desktop_error("VNC server requires password authentication but no password was provided"));
    }
    auto challenge = co_await t.read_exact(16);
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));
    auto response = vnc_auth_response(
        std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size()), *challenge);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto sent = co_await write(t, *response);
    // Wiped before the send result is looked at, so the success and failure paths both clear it.
    crypto::secure_wipe(response->data(), response->size());
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return co_await read_security_result(t, minor == 8);
  }
  // Without authentication, only 3.8 still sends a security result. Under 3.3 and 3.7 the client
  // goes straight on to ClientInit, and reading here would wait for bytes that are not coming.
  if (minor == 8) co_return co_await read_security_result(t, true);
  co_return Result<void>{};
}

}  // namespace

// Wraps the overload that takes a time limit, passing none. That overload's error is itself
// optional: an empty one stands for a timeout and is turned into an ordinary client error, while a
// filled one is passed on.
rt::awaitable<Result<std::vector<std::uint8_t>>> DesktopStream::read_exact(std::size_t n) {
  auto r = co_await read_exact(n, std::nullopt);
  if (r) co_return std::move(*r);
  if (!r.error()) co_return std::unexpected(ClientError::client("desktop tunnel read timed out"));
  co_return std::unexpected(std::move(*r.error()));
}

// Same conversion as read_exact: an empty error becomes the timeout message and a filled one is
// passed on.
rt::awaitable<Result<void>> DesktopStream::write_all(std::span<const std::uint8_t> data) {
  auto r = co_await write_all(data, std::nullopt);
  if (r) co_return Result<void>{};
  if (!r.error()) co_return std::unexpected(ClientError::client("desktop tunnel write timed out"));
  co_return std::unexpected(std::move(*r.error()));
}

// Gives seconds with two decimals, so 1 second and 500000000 nanoseconds reads "1.50".
std::string desktop_seconds_text(const RequestTimeout& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f",
                static_cast<double>(t.secs) + static_cast<double>(t.nanos) / 1e9);
  return buf;
}

// Needs exactly the 16 bytes of the wire layout. The channel maxima have their high byte first
// whatever the pixel byte order flag says, and the last three bytes are padding that is ignored.
Result<PixelFormat> parse_rfb_pixel_format(std::span<const std::uint8_t> b) {
  if (b.size() != 16) return std::unexpected(desktop_error("invalid VNC pixel format payload length"));
  PixelFormat f;
  f.bits_per_pixel = b[0];
  f.depth = b[1];
  f.big_endian = b[2] != 0;
  f.true_colour = b[3] != 0;
  f.red_max = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  f.green_max = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  f.blue_max = static_cast<std::uint16_t>((b[8] << 8) | b[9]);
  f.red_shift = b[10];
  f.green_shift = b[11];
  f.blue_shift = b[12];
  return f;
}

std::array<std::uint8_t, 16> write_rfb_pixel_format(const PixelFormat& f) {
  return {f.bits_per_pixel,
          f.depth,
          static_cast<std::uint8_t>(f.big_endian ? 1 : 0),
          static_cast<std::uint8_t>(f.true_colour ? 1 : 0),
          static_cast<std::uint8_t>(f.red_max >> 8),
          static_cast<std::uint8_t>(f.red_max),
          static_cast<std::uint8_t>(f.green_max >> 8),
          static_cast<std::uint8_t>(f.green_max),
          static_cast<std::uint8_t>(f.blue_max >> 8),
          static_cast<std::uint8_t>(f.blue_max),
          f.red_shift,
          f.green_shift,
          f.blue_shift,
          0,
          0,
          0};
}

// Converts one pixel in the given format to R, G, B and an opaque alpha of 255. The span must hold
// exactly one pixel, 4 bytes at 32 bits per pixel.
Result<std::array<std::uint8_t, 4>> rfb_pixel_to_rgba(const PixelFormat& f,
                                                      std::span<const std::uint8_t> pixel) {
  if (pixel.size() != f.bits_per_pixel / 8u) {
    return std::unexpected(desktop_error("desktop pixel buffer has an unexpected size"));
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < pixel.size(); ++i) {
    // Takes the most significant byte first in either byte order. Little-endian 33 22 11 00 is
    // walked from the end and gives 0x00112233.
    const std::size_t at = f.big_endian ? i : pixel.size() - 1 - i;
    v = (v << 8) | pixel[at];
  }
  // The maxima are divisors below, so a zero would divide by zero.
  if (f.red_max == 0 || f.green_max == 0 || f.blue_max == 0) {
    return std::unexpected(desktop_error("invalid VNC pixel format with zero channel range"));
  }
  auto channel = [v](std::uint8_t shift, std::uint16_t max) {
    // The shift is a raw byte from the format, and shifting a 32-bit value by 32 or more is
    // undefined, hence the reduction. Using the maximum as a mask works for values of the form 2^n
    // - 1, such as 31 or 255.
    const std::uint32_t raw = (v >> (shift % 32)) & max;
    // Rescales to 0..255, rounding down. For a 5-bit channel holding 16 the result is 16 * 255 /
    // 31 = 131. Even a 16-bit channel times 255 fits in 32 bits.
    return static_cast<std::uint8_t>(raw * 255u / max);
  };
  return std::array<std::uint8_t, 4>{channel(f.red_shift, f.red_max), channel(f.green_shift, f.green_max),
                                     channel(f.blue_shift, f.blue_max), 255};
}

// A length equal to the limit is still accepted. The value comes back unchanged, and the caller's
// description goes into the error text.
Result<std::uint32_t> check_rfb_declared_length(std::uint32_t length, std::string_view what) {
  if (length <= kMaxDeclaredLength) return length;
  return std::unexpected(desktop_error("VNC server declared a " + std::string(what) + " length of " +
                              std::to_string(length) + " bytes, exceeding the " +
                              std::to_string(kMaxDeclaredLength) + "-byte limit; refusing to read"));
}

// Zero-padded to three digits, so minor 8 gives "RFB 003.008" and a line feed: 12 bytes, the fixed
// size of a version message.
std::string format_rfb_version(std::uint16_t minor) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "RFB 003.%03u\n", static_cast<unsigned>(minor));
  return buf;
}

Result<void> check_desktop_framebuffer_size(std::uint16_t width, std::uint16_t height) {
  if (width == 0 || height == 0) return std::unexpected(desktop_error("desktop framebuffer dimensions must be non-zero"));
  if (width > kMaxFramebufferSide || height > kMaxFramebufferSide) {
    return std::unexpected(desktop_error("desktop framebuffer dimensions " + std::to_string(width) + "x" +
                                std::to_string(height) + " exceed the supported maximum of " +
                                std::to_string(kMaxFramebufferSide) + "x" +
                                std::to_string(kMaxFramebufferSide)));
  }
  return {};
}

// The size check comes first, so dimensions that are zero or too large do not reach the
// allocation. The width is widened before multiplying; at four zeroed bytes per pixel, 1920 x 1080
// takes 8294400 bytes.
Result<Bytes> alloc_desktop_framebuffer(std::uint16_t width, std::uint16_t height) {
  if (auto ok = check_desktop_framebuffer_size(width, height); !ok) return std::unexpected(std::move(ok.error()));
  return Bytes(static_cast<std::size_t>(width) * height * 4, 0);
}

Result<std::array<std::uint8_t, 16>> vnc_auth_response(std::span<const std::uint8_t> password,
                                                       std::span<const std::uint8_t> challenge) {
  if (challenge.size() != 16) return std::unexpected(desktop_error("VNC authentication challenge must be 16 bytes"));
  // The key is the password's first 8 bytes, zero-padded, each byte's bits
  // in reverse order.
  std::array<std::uint8_t, 8> key{};
  // Password bytes after the eighth have no effect, and a shorter password leaves zeros at the end
  // of the key.
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    std::uint8_t b = password[i], r = 0;
    // Bit 0 moves to bit 7, bit 1 to bit 6 and so on: "a", 0x61, becomes 0x86. VNC authentication
    // expects this order, and a plain DES key would give a response the server rejects.
    for (int bit = 0; bit < 8; ++bit) r = static_cast<std::uint8_t>(r | (((b >> bit) & 1u) << (7 - bit)));
    key[i] = r;
  }
  crypto::DesKeySchedule schedule(key);
  // The schedule has been built by now, so the raw key is no longer needed.
  crypto::secure_wipe(key.data(), key.size());
  std::array<std::uint8_t, 16> out{};
  // The two 8-byte halves are encrypted separately under the same key, with no chaining between
  // them.
  for (std::size_t half = 0; half < 2; ++half) {
    const auto block = schedule.encrypt_block(std::span<const std::uint8_t, 8>(challenge.data() + 8 * half, 8));
    std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(8 * half));
  }
  return out;
}

// Runs the whole opening exchange in its fixed order: version, security, ClientInit, ServerInit,
// then the client's pixel format and encodings. It owns the stream throughout. A failure at any
// step returns an error and drops the stream; success moves it into the session.
rt::awaitable<Result<DesktopSession>> rfb_handshake(std::unique_ptr<DesktopStream> stream,
                                                   const std::optional<std::string>& password, bool shared) {
  DesktopStream& t = *stream;
  auto minor = co_await negotiate_version(t);
  if (!minor) co_return std::unexpected(std::move(minor.error()));
  auto secured = co_await negotiate_security(t, *minor, password);
  if (!secured) co_return std::unexpected(std::move(secured.error()));

  // ClientInit is one byte: 1 asks to share the desktop with clients already connected, 0 asks for
  // exclusive access.
  const std::uint8_t client_init[1] = {static_cast<std::uint8_t>(shared ? 1 : 0)};
  if (auto sent = co_await write(t, client_init); !sent) co_return std::unexpected(std::move(sent.error()));
  auto width = co_await read_u16(t);
  if (!width) co_return std::unexpected(std::move(width.error()));
  auto height = co_await read_u16(t);
  if (!height) co_return std::unexpected(std::move(height.error()));
  auto format_bytes = co_await t.read_exact(16);
  if (!format_bytes) co_return std::unexpected(std::move(format_bytes.error()));
  auto server_format = parse_rfb_pixel_format(*format_bytes);
  if (!server_format) co_return std::unexpected(std::move(server_format.error()));
  auto name_length = co_await read_u32(t);
  if (!name_length) co_return std::unexpected(std::move(name_length.error()));
  if (auto ok = check_rfb_declared_length(*name_length, "desktop name"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // The name is not kept, but its bytes must be consumed or the next read would start in the
  // middle of it.
  if (auto name = co_await t.read_exact(*name_length); !name) co_return std::unexpected(std::move(name.error()));
  // The server's own format is used only for this test; the client's format, sent next, replaces
  // it for the pixels to come.
  if (!server_format->true_colour) {
    co_return std::unexpected(desktop_error("desktop sessions require a true-color VNC pixel format"));
  }

  // SetPixelFormat is type 0 and three padding bytes, followed by the 16-byte format, 20 bytes in
  // all.
  std::vector<std::uint8_t> set_pixel_format = {0, 0, 0, 0};
  const auto client_format = write_rfb_pixel_format(kClientPixelFormat);
  set_pixel_format.insert(set_pixel_format.end(), client_format.begin(), client_format.end());
  if (auto sent = co_await write(t, set_pixel_format); !sent) co_return std::unexpected(std::move(sent.error()));
  // Raw (0) and the DesktopSize pseudo-encoding (-223).
  const std::uint8_t set_encodings[12] = {2, 0, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x21};
  if (auto sent = co_await write(t, set_encodings); !sent) co_return std::unexpected(std::move(sent.error()));

  // The framebuffer itself is made when the first pixels come.
  if (auto ok = check_desktop_framebuffer_size(*width, *height); !ok) co_return std::unexpected(std::move(ok.error()));
  DesktopSession s;
  // Moving the pointer hands over ownership without moving the stream object. From here on the
  // session is the one that closes it.
  s.tunnel = std::move(stream);
  s.width = *width;
  s.height = *height;
  co_return s;
}

}  // namespace cloud::sdk
