// The WebSocket frame reader and the upgrade answer check. The first byte
// picks a chunk size and the limits, the rest is what the server sent.
// Fed whole or in chunks the reader gives the same messages and the same
// fault; frames written from the bytes read back as a plain model of the
// reassembly rules says; an accepted upgrade answer is a 101 carrying the
// accept value.
#include <string>
#include <vector>

#include "foundation/http/websocket_frames.h"
#include "foundation/text/utf8.h"
#include "fuzz_check.h"

namespace ws = cloud::ws;

namespace {
// Messages read before a fault are kept and compared as well, so two runs must agree on both the
// fault text and everything delivered ahead of it.
struct Outcome {
  std::vector<ws::Message> messages;
  std::optional<std::string> fault;
  bool operator==(const Outcome& o) const {
    if (fault != o.fault || messages.size() != o.messages.size()) return false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].kind != o.messages[i].kind || messages[i].payload != o.messages[i].payload) return false;
    }
    return true;
  }
};

// Feeds one chunk, then takes out every complete message before the next, and stops at the first
// fault. chunk must be at least 1, or the loop would not advance.
Outcome read_all(std::span<const std::uint8_t> bytes, std::size_t chunk, std::size_t max_frame,
                 std::size_t max_message) {
  ws::FrameReader reader(max_frame, max_message);
  Outcome o;
  for (std::size_t at = 0; at < bytes.size() && !o.fault; at += chunk) {
    const auto part = bytes.subspan(at, std::min(chunk, bytes.size() - at));
    // The parity of chunk picks one input path for the whole run, so the whole and the cut reading
    // of the same bytes may also compare append with prepare and commit.
    if (chunk % 2 == 0) {
      reader.append(part);
    } else {
      // The socket path: room asked for, partly filled.
      auto room = reader.prepare(part.size() + 7);
      std::copy(part.begin(), part.end(), room.begin());
      // Only the bytes copied are committed; the seven spare ones must not show up as data.
      reader.commit(part.size());
    }
    for (;;) {
      // There are three results: an error ends the reading, an empty optional means more bytes are
      // needed, and a message asks for another round, since one chunk can complete several frames.
      auto next = reader.next();
      if (!next) {
        FUZZ_CHECK(!next.error().text.empty());
        o.fault = next.error().text;
        break;
      }
      if (!*next) break;
      o.messages.push_back(std::move(**next));
    }
  }
  for (const auto& m : o.messages) {
    const bool control = static_cast<unsigned>(m.kind) >= 8;
    // Fragments are joined under the opcode of their first frame, so a continuation never comes
    // out as a message of its own.
    FUZZ_CHECK(m.kind != ws::Opcode::Continuation);
    FUZZ_CHECK(control ? m.payload.size() <= 125 : m.payload.size() <= max_message);
    if (m.kind == ws::Opcode::Text) {
      FUZZ_CHECK(cloud::text::is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size())));
    }
  }
  return o;
}

void put_frame(std::vector<std::uint8_t>& out, bool fin, unsigned op, std::span<const std::uint8_t> payload,
               unsigned length_form) {
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80u : 0u) | op));
  const std::size_t n = payload.size();
  // Any of the three length forms may carry a short length.
  if (length_form == 0 && n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (length_form <= 1 && n <= 0xFFFF) {
    // Also reached when form 0 cannot hold the length: 200 bytes are written as 126, 0, 200.
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    // Widened to 64 bits first, since shifting a narrower size by 56 would be undefined.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// Frames described by the bytes, and the outcome the reassembly rules give.
std::pair<std::vector<std::uint8_t>, Outcome> frames_and_model(std::span<const std::uint8_t> layout,
                                                               std::size_t max_frame,
                                                               std::size_t max_message) {
  static constexpr unsigned kOps[] = {0, 1, 2, 8, 9, 10};
  std::vector<std::uint8_t> wire;
  Outcome model;
  bool assembling = false;
  ws::Opcode kind = ws::Opcode::Binary;
  std::vector<std::uint8_t> partial;
  std::size_t at = 0;
  while (at + 2 <= layout.size()) {
    // Two bytes describe a frame, and its payload follows them. For example 0x81, 3 means a final
    // text frame in the one-byte length form with 3 bytes of payload.
    const std::uint8_t d = layout[at];
    const bool fin = (d & 0x80u) != 0;
    const unsigned op = kOps[(d & 0x0Fu) % 6];
    const unsigned form = (d >> 4) & 3u;
    const std::size_t want = layout[at + 1];
    at += 2;
    // The payload shrinks to what is left, so each frame on the wire is complete and the model
    // needs no rule for a truncated one.
    const auto payload = layout.subspan(at, std::min(want, layout.size() - at));
    at += payload.size();
    put_frame(wire, fin, op, payload, form);
    // Later frames still go on the wire, but the model's outcome is settled by the first fault.
    if (model.fault) continue;
    const bool control = op >= 8;
    // A control frame must use the one-byte length form.
    const bool short_form = form == 0 && payload.size() < 126;
    // The order of these tests decides which fault is reported when several apply, and the texts
    // are compared with the reader's. An unfinished control frame of 200 bytes counts as
    // fragmented, not as too big.
    if (control && !fin) {
      model.fault = "fragmented control frame";
    } else if (control && !short_form) {
      model.fault = "control frame too big";
    } else if (payload.size() > max_frame) {
      model.fault = "frame of " + std::to_string(payload.size()) + " bytes exceeds the frame limit of " +
                    std::to_string(max_frame) + " bytes";
    } else if (control) {
      // Leaves partial and assembling alone, so a control frame between two fragments is delivered
      // at once, ahead of the message it interrupts.
      model.messages.push_back({static_cast<ws::Opcode>(op), {payload.begin(), payload.end()}});
    } else if (op == 0 && !assembling) {
      model.fault = "continuation frame without a message to continue";
    } else if (op != 0 && assembling) {
      model.fault = "new data frame while a fragmented message is unfinished";
    } else if ((op == 0 ? partial.size() : 0) + payload.size() > max_message) {
      // Raised as soon as the sum passes the limit, without waiting for the final frame: with a
      // limit of 252, a third fragment of 101 bytes makes 303.
      model.fault = "message of more than " + std::to_string(max_message) + " bytes exceeds the message limit";
    } else {
      if (op != 0) {
        kind = static_cast<ws::Opcode>(op);
        partial.clear();
      }
      partial.insert(partial.end(), payload.begin(), payload.end());
      assembling = !fin;
      if (fin) {
        const std::string_view text(reinterpret_cast<const char*>(partial.data()), partial.size());
        // Checked on the joined bytes only, so a character split between two fragments is valid.
        if (kind == ws::Opcode::Text && !cloud::text::is_valid_utf8(text)) {
          model.fault = "text message is not valid UTF-8";
        } else {
          model.messages.push_back({kind, std::move(partial)});
        }
        // A moved-from vector has no specified content, and the text fault leaves the bytes in
        // place; both need clearing before the next message.
        partial.clear();
      }
    }
  }
  return {std::move(wire), std::move(model)};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t chunk = 1 + (pick & 0x1Fu);
  // Small limits so that inputs reach them; the top bit keeps the defaults.
  const std::size_t max_frame = (pick & 0x80u) ? std::size_t{16} << 20 : 1 + ((pick >> 5) & 3u) * 100;
  // The small frame limits are 1, 101, 201 and 301, giving message limits of 52, 252, 452 and 652.
  // One frame within its limit always fits, so only fragments can pass the message limit.
  const std::size_t max_message = (pick & 0x80u) ? std::size_t{64} << 20 : 2 * max_frame + 50;

  // One more than the size feeds everything in a single step and stays above zero for empty input.
  const Outcome whole = read_all(rest, rest.size() + 1, max_frame, max_message);
  FUZZ_CHECK(read_all(rest, chunk, max_frame, max_message) == whole);

  // The same bytes now serve as a layout for frames instead of as the wire itself, which reaches
  // well-formed sequences more easily.
  auto [wire, model] = frames_and_model(rest, max_frame, max_message);
  const Outcome got = read_all(wire, chunk, max_frame, max_message);
  FUZZ_CHECK(got == model);

  static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string_view head = cloud::fuzz::as_text(rest.data(), rest.size());
  if (const auto ok = ws::check_upgrade_answer(head, key); ok) {
    // Index 7 holds the minor version, so the status begins at index 8 with its space.
    FUZZ_CHECK(head.starts_with("HTTP/1.") && head.substr(8, 5).starts_with(" 101"));
    FUZZ_CHECK(head.find(ws::accept_key_for(key)) != std::string_view::npos);
  } else {
    // A refusal over the status must carry one other than 101; other kinds must explain themselves
    // in text.
    FUZZ_CHECK(ok.error().kind == ws::Error::Kind::Status ? ok.error().status != 101 : !ok.error().text.empty());
  }
  return 0;
}
