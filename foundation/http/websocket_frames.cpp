/*
 * Turns the bytes a server sends into whole WebSocket messages, and checks the HTTP answer that
 * comes before them. Bytes enter in_ through prepare and commit, or through append; next then asks
 * parse_frame for a complete frame, copies its payload out and lets consume move pos_ past it. A
 * fragmented message lives in assembling_, assembling_kind_ and partial_ between calls, so its
 * pieces may arrive over several reads. check_upgrade_answer works on text alone and shares no
 * state with the reader.
 */
#include "foundation/http/websocket_frames.h"

#include <algorithm>
#include <string>

#include "foundation/codec/base64.h"
#include "foundation/crypto/sha.h"
#include "foundation/text/utf8.h"

namespace cloud::ws {

namespace {

// Fixed by RFC 6455: both ends append it to the key before hashing, so a changed character makes
// the accept check fail against conforming servers.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Parsed bytes are dropped from the front once they are this many and at
// least half the buffer, so the buffer neither grows nor moves on every frame.
constexpr std::size_t kCompactAfter = 16 * 1024;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // For "keep-alive, Upgrade" the first round compares "keep-alive", the second " Upgrade" with
    // its blank trimmed. An empty element, as in "a,,b", just fails to match.
    const auto comma = value.find(',');
    if (header_name_equals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Applied to finished messages, not to frames, because a fragment boundary may fall inside a
// multi-byte character.
std::optional<Error> check_text(const Message& m) {
  if (m.kind != Opcode::Text) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
  if (cloud::text::is_valid_utf8(text)) return std::nullopt;
  return protocol_error("text message is not valid UTF-8");
}

}  // namespace

std::string accept_key_for(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  const auto digest = crypto::sha1(joined);
  // The raw digest bytes are encoded, not their hexadecimal form.
  return codec::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool header_name_equals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal takes the length from a alone and would read past
  // a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return fold(x) == fold(y);
         });
}

// The span points into in_, so it must be filled before another call resizes or consumes the
// buffer. Follow it with commit before calling next, since the zero-filled room would otherwise be
// parsed as received bytes.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  const std::size_t old = in_.size();
  in_.resize(old + n);
  pending_ = n;
  return {in_.data() + old, n};
}

void FrameReader::commit(std::size_t got) {
  // With 100 bytes held, prepare(50) makes 150 and commit(20) leaves 150 - 50 + 20 = 120. A count
  // above the room handed out is capped to it.
  in_.resize(in_.size() - pending_ + std::min(got, pending_));
  pending_ = 0;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

void FrameReader::consume(std::size_t n) {
  // The caller must not pass more than buffered() holds: pos_ would overtake the size and the
  // subtraction in parse_frame would wrap.
  pos_ += n;
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ >= kCompactAfter && pos_ * 2 >= in_.size()) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

// Limits and header checks apply as soon as the header is in, before the
// payload has arrived.
Result<std::optional<FrameReader::Frame>> FrameReader::parse_frame() const {
  // Only looks, changing no state, so an incomplete frame yields an empty optional and is examined
  // again from its first byte once more has arrived.
  const std::size_t have = in_.size() - pos_;
  if (have < 2) return std::optional<Frame>{};
  const std::uint8_t* p = in_.data() + pos_;
  const bool fin = (p[0] & 0x80u) != 0;
  const unsigned op = p[0] & 0x0Fu;
  if ((p[0] & 0x70u) != 0) return std::unexpected(protocol_error("reserved bits are non-zero"));
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) {
    return std::unexpected(protocol_error("unknown opcode " + std::to_string(op)));
  }
  if ((p[1] & 0x80u) != 0) return std::unexpected(protocol_error("received a masked frame from server"));
  const unsigned len7 = p[1] & 0x7Fu;
  const bool control = op >= 8;
  if (control && !fin) return std::unexpected(protocol_error("fragmented control frame"));
  if (control && len7 > 125) return std::unexpected(protocol_error("control frame too big"));
  // Codes 126 and 127 announce a 2-byte or 8-byte length after the first two bytes. The bytes 82
  // 7E 01 00 thus mean a final binary frame with a 4-byte header and 256 bytes of payload.
  const std::size_t header = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  if (have < header) return std::optional<Frame>{};
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    if ((length >> 63) != 0) return std::unexpected(protocol_error("invalid frame length"));
  }
  // Compared while still 64 bits wide; passing this limit is what lets the length be narrowed to
  // size_t below without loss.
  if (length > max_frame_) {
    return std::unexpected(protocol_error("frame of " + std::to_string(length) +
                                    " bytes exceeds the frame limit of " + std::to_string(max_frame_) +
                                    " bytes"));
  }
  if (!control) {
    if (op == 0 && !assembling_) {
      return std::unexpected(protocol_error("continuation frame without a message to continue"));
    }
    if (op != 0 && assembling_) {
      return std::unexpected(protocol_error("new data frame while a fragmented message is unfinished"));
    }
    // Fragments already held count towards the limit: with 60 MiB in partial_ and a 64 MiB limit,
    // a 5 MiB continuation is refused on its header. Control frames skip this, as they add nothing
    // to the data message.
    const std::uint64_t total = (op == 0 ? partial_.size() : 0) + length;
    if (total > max_message_) {
      return std::unexpected(protocol_error("message of more than " + std::to_string(max_message_) +
                                      " bytes exceeds the message limit"));
    }
  }
  // Subtracting from what is there, instead of adding header and length, keeps the comparison
  // clear of overflow; have is at least header here.
  if (have - header < length) return std::optional<Frame>{};
  return std::optional<Frame>{Frame{fin, static_cast<Opcode>(op), header, static_cast<std::size_t>(length)}};
}

Result<std::optional<Message>> FrameReader::next() {
  for (;;) {
    auto parsed = parse_frame();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return std::optional<Message>{};
    const Frame f = **parsed;
    // Points into in_, so each branch copies the payload before consume, which may clear or shift
    // the buffer.
    const std::uint8_t* body = in_.data() + pos_ + f.header;
    // Returns without touching the assembly state, so a Ping between two fragments leaves partial_
    // ready for the next continuation.
    if (static_cast<unsigned>(f.op) >= 8) {
      Message m{f.op, std::vector<std::uint8_t>(body, body + f.length)};
      consume(f.header + f.length);
      return m;
    }
    if (f.op != Opcode::Continuation) {
      assembling_kind_ = f.op;
      partial_.clear();
    }
    std::optional<Message> done;
    // An unfragmented message bypasses partial_ and is copied once, straight into the result.
    if (f.fin && f.op != Opcode::Continuation) {
      done = Message{f.op, std::vector<std::uint8_t>(body, body + f.length)};
      consume(f.header + f.length);
    } else {
      partial_.insert(partial_.end(), body, body + f.length);
      consume(f.header + f.length);
      assembling_ = !f.fin;
      if (f.fin) {
        // The kind comes from the first fragment, as the last frame itself says Continuation.
        // partial_ is then reset for the next message.
        done = Message{assembling_kind_, std::move(partial_)};
        partial_ = {};
      }
    }
    // A non-final fragment gives the caller nothing yet, but further frames may already be
    // buffered.
    if (!done) continue;
    if (auto bad = check_text(*done)) return std::unexpected(std::move(*bad));
    return done;
  }
}

Result<void> check_upgrade_answer(std::string_view head, std::string_view key) {
  std::string_view rest = head;
  // Without a CRLF the whole remainder becomes the line and rest ends up empty, so the header loop
  // below stops even if the blank line is absent.
  auto next_line = [&rest]() {
    const auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    return line;
  };
  const std::string_view status_line = next_line();
  // "HTTP/1.1 101" has exactly 12 characters, the shortest form accepted. The length is tested
  // first because the later conditions index into the line; anything after the code must begin
  // with a space.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
      !std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::unexpected(protocol_error("invalid HTTP status line in the upgrade response"));
  }
  const auto status = static_cast<std::uint16_t>((status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 +
                                                 (status_line[11] - '0'));
  // Decided before the headers are read, so a 401 is reported with its number and not as a bad
  // header.
  if (status != 101) return std::unexpected(Error{Error::Kind::Status, "", 0, status});
  std::string upgrade, connection, accept;
  bool protocol_header = false, extensions_header = false;
  for (;;) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(protocol_error("invalid header line in the upgrade response"));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // Repeated headers become one list, so "Upgrade" in a second Connection line is still found. A
    // repeated Upgrade or accept header turns into "x, x" and fails its exact comparison.
    auto join = [&](std::string& into) {
      if (!into.empty()) into += ", ";
      into += value;
    };
    if (header_name_equals(name, "Upgrade")) join(upgrade);
    if (header_name_equals(name, "Connection")) join(connection);
    if (header_name_equals(name, "Sec-WebSocket-Accept")) join(accept);
    if (header_name_equals(name, "Sec-WebSocket-Protocol")) protocol_header = true;
    if (header_name_equals(name, "Sec-WebSocket-Extensions")) extensions_header = true;
  }
  if (!header_name_equals(upgrade, "websocket")) {
    return std::unexpected(protocol_error("upgrade response lacks \"Upgrade: websocket\""));
  }
  if (!has_token(connection, "upgrade")) {
    return std::unexpected(protocol_error("upgrade response lacks \"Connection: Upgrade\""));
  }
  // Base64 distinguishes case, so this is an exact comparison, unlike the two before it.
  if (accept != accept_key_for(key)) {
    return std::unexpected(protocol_error("Sec-WebSocket-Accept does not match the key sent"));
  }
  // The header's presence is enough to fail, even with an empty value.
  if (protocol_header) return std::unexpected(protocol_error("server chose a subprotocol that was not offered"));
  if (extensions_header) return std::unexpected(protocol_error("server chose an extension that was not offered"));
  return {};
}

}  // namespace cloud::ws
