// Incremental decoder of "text/event-stream" bodies (Server-Sent Events).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::http {

struct SseEvent {
  std::string type;  // "message" unless the event named one
  std::string data;  // data lines joined by "\n"
  std::string id;    // last event id in force when it was dispatched
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

struct SseError {
  enum class Kind { Utf8 };
  Kind kind = Kind::Utf8;
  std::string message;  // text after the kind's prefix
  // "UTF8 error: {message}"
  std::string display() const;
};

class SseDecoder {
 public:
  // Decodes the next chunk of the body; events dispatched by it are appended
  // to `out` in order. A body that is not UTF-8 fails (events completed before
  // the bad byte are still appended), and the decoder then keeps failing with
  // that error.
  std::expected<void, SseError> feed(std::string_view bytes, std::vector<SseEvent>& out);

  // End of the body: an event not closed by a blank line is dropped.
  std::expected<void, SseError> finish(std::vector<SseEvent>& out);

  // The last valid "retry" value in milliseconds, if any.
  std::optional<std::uint64_t> retry() const noexcept { return retry_; }
  const std::string& last_event_id() const noexcept { return last_id_; }

 private:
  void feed_lines(std::string_view bytes, std::vector<SseEvent>& out);
  void process_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::string line_;
  std::string data_;
  std::string type_;
  std::string id_buffer_;
  std::string last_id_;
  std::string utf8_carry_;
  std::optional<std::uint64_t> retry_;
  std::optional<SseError> failed_;
  std::uint64_t offset_ = 0;
  bool has_data_ = false;  // a data line came since the last dispatch
  bool skip_lf_ = false;
  bool bom_checked_ = false;
};

}  // namespace cloud::http
