// The byte-level half of the WebSocket client: the server's frames taken
// from a buffer and put together into messages, and the checks on the
// upgrade answer. No socket here, so both can be fed any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/http/websocket.h"

namespace cloud::ws {

inline Error protocol_error(std::string text) { return Error{Error::Kind::Protocol, std::move(text), 0, 0}; }

class FrameReader {
 public:
  FrameReader(std::size_t max_frame, std::size_t max_message)
      : max_frame_(max_frame), max_message_(max_message) {}

  // Room for `n` bytes at the end of the buffer; `commit` keeps the first
  // `got` of them.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t got);
  void append(std::span<const std::uint8_t> bytes);

  // Unparsed bytes, and dropping some from the front (the upgrade head).
  std::span<const std::uint8_t> buffered() const { return {in_.data() + pos_, in_.size() - pos_}; }
  void consume(std::size_t n);

  // The next whole message (control frames come out as they arrive, between
  // the fragments of a data message), none while more bytes are needed, or
  // the protocol fault; after a fault the stream cannot be trusted.
  Result<std::optional<Message>> next();

 private:
  struct Frame {
    bool fin;
    Opcode op;
    std::size_t header;
    std::size_t length;
  };
  Result<std::optional<Frame>> parse_frame() const;

  std::size_t max_frame_;
  std::size_t max_message_;
  // Whole frames are taken from the front only.
  std::vector<std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t pending_ = 0;  // bytes handed out by prepare() and not yet committed
  bool assembling_ = false;
  Opcode assembling_kind_ = Opcode::Binary;
  std::vector<std::uint8_t> partial_;
};

// The upgrade answer's head (status line to the blank line, inclusive)
// against the key the request sent: 101, "Upgrade: websocket", "Connection:
// Upgrade", the matching accept value, and no subprotocol or extension.
Result<void> check_upgrade_answer(std::string_view head, std::string_view key);

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace cloud::ws
