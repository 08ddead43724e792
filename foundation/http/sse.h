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

struct SseEvent {
  std::string type;  // "message" unless the event named one
  std::string data;  // data lines joined by "\n"
  std::string id;    // last event id in force when it was dispatched
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event as views, valid only during the call that hands it out: its data
// is seen in the fed bytes themselves when a single line holds it.
struct SseEventView {
  std::string_view type;
  std::string_view data;
  std::string_view id;
};

// The longest line, and the most data of one event, that the decoder holds.
// Far beyond any real event; a peer that never ends a line (a sandbox runs
// code nobody vetted) can make the caller keep no more than this.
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
  const std::string& last_event_id() const noexcept { return last_id_; }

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
