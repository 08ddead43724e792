// Incremental decoder of "text/event-stream" bodies (Server-Sent Events).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cloud::http {

// The last event id in force when an event was dispatched. One id line may be
// megabytes long and every later event carries it: its text is held once,
// immutable, and shared by those events, so that holding or handing on an
// event's id copies none of it.
class SseEventId {
 public:
  SseEventId() = default;
  SseEventId(std::string_view text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(text)) {}
  SseEventId(const std::string& text) : SseEventId(std::string_view(text)) {}
  SseEventId(const char* text) : SseEventId(std::string_view(text)) {}

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  friend bool operator==(const SseEventId& a, const SseEventId& b) noexcept {
    return a.view() == b.view();
  }

 private:
  std::shared_ptr<const std::string> text_;  // none for the empty id
};

struct SseEvent {
  std::string type;  // "message" unless the event named one
  std::string data;  // data lines joined by "\n"
  SseEventId id;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event as views, valid only during the call that hands it out: its data
// is seen in the fed bytes themselves when a single line holds it. Its id is
// kept past the call by copying the SseEventId, which shares the text.
struct SseEventView {
  std::string_view type;
  std::string_view data;
  const SseEventId& id;
};

// The longest line, and the most data of one event, that the decoder takes.
// Far beyond any real event; a peer that never ends a line (a sandbox runs
// code nobody vetted) makes the stream fail as the line passes this, rather
// than be kept whole. The decoder holds at most a line, an event's data and
// an id within this, and a buffer's old copy beside it while it grows.
inline constexpr std::size_t kSseMaxBytes = std::size_t(16) << 20;

struct SseError {
  // Parse: a line or an event's data beyond kSseMaxBytes.
  enum class Kind { Utf8, Parse };
  Kind kind = Kind::Utf8;
  std::string message;  // text after the kind's prefix
  // "UTF8 error: {message}" or "Parse error: {message}"
  std::string display() const;
};

class SseDecoder {
 public:
  // Decodes the next chunk of the body; events dispatched by it are appended
  // to `out` in order. A body that is not UTF-8, or a line or an event's data
  // longer than kSseMaxBytes, fails (events completed before the fault are
  // still appended), and the decoder then keeps failing with that error.
  std::expected<void, SseError> feed(std::string_view bytes, std::vector<SseEvent>& out);
  // The same, each event handed to `on_event(const SseEventView&)` as it is
  // dispatched, without a copy of its data where it can be seen in `bytes`.
  template <class OnEvent>
  std::expected<void, SseError> feed_each(std::string_view bytes, OnEvent&& on_event) {
    using F = std::remove_reference_t<OnEvent>;
    void* target = const_cast<void*>(static_cast<const void*>(std::addressof(on_event)));
    return feed_to(bytes, Sink{target, [](void* f, const SseEventView& e) { (*static_cast<F*>(f))(e); }});
  }

  // End of the body: an event not closed by a blank line is dropped.
  std::expected<void, SseError> finish(std::vector<SseEvent>& out);

  // The last valid "retry" value in milliseconds, if any.
  std::optional<std::uint64_t> retry() const noexcept { return retry_; }
  std::string_view last_event_id() const noexcept { return last_id_.view(); }

 private:
  struct Sink {
    void* target;
    void (*call)(void*, const SseEventView&);
  };
  std::expected<void, SseError> feed_to(std::string_view bytes, Sink sink);
  // False once a line or an event's data passed the bound.
  bool feed_lines(std::string_view bytes, Sink sink);
  // `held`: the line lies in line_, which is cleared right after.
  bool process_line(std::string_view line, bool held, Sink sink);
  bool fail_bound(std::string_view what);
  void dispatch(Sink sink);
  void hold_data();

  std::string line_;
  // The data so far: a view of the fed bytes while one line holds it and the
  // bytes are still there, else in data_.
  std::string_view data_view_;
  bool data_held_ = false;
  std::string data_;
  std::string type_;
  // Assigned at every blank line, so shared rather than copied.
  SseEventId id_buffer_;
  SseEventId last_id_;
  std::string utf8_carry_;
  std::optional<std::uint64_t> retry_;
  std::optional<SseError> failed_;
  std::uint64_t offset_ = 0;
  bool has_data_ = false;  // a data line came since the last dispatch
  bool skip_lf_ = false;
  bool bom_checked_ = false;
};

}  // namespace cloud::http
