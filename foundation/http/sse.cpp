#include "foundation/http/sse.h"

#include "foundation/text/utf8.h"

#include <algorithm>
#include <cstring>

namespace cloud::http {

std::string SseError::display() const {
  return (kind == Kind::Parse ? "Parse error: " : "UTF8 error: ") + message;
}

std::expected<void, SseError> SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  return feed_each(bytes, [&out](const SseEventView& e) {
    out.push_back(SseEvent{std::string(e.type), std::string(e.data), e.id});
  });
}

std::expected<void, SseError> SseDecoder::feed_to(std::string_view bytes, Sink out) {
  if (failed_) return std::unexpected(*failed_);
  // A code point split across chunks is held back until its last byte arrives.
  std::string joined;
  std::string_view view = bytes;
  if (!utf8_carry_.empty()) {
    joined = std::move(utf8_carry_);
    joined += bytes;
    view = joined;
  }
  const std::uint64_t base = offset_ - (view.size() - bytes.size());
  offset_ += bytes.size();
  utf8_carry_.clear();
  std::string_view good = view;
  if (auto err = text::validate_utf8(view)) {
    good = view.substr(0, err->valid_up_to);
    if (err->error_length == 0) {
      utf8_carry_.assign(view.substr(err->valid_up_to));
    } else {
      const text::Utf8Error at{static_cast<std::size_t>(base + err->valid_up_to), err->error_length};
      failed_ = SseError{SseError::Kind::Utf8, at.message()};
    }
  }
  // Events complete before a bad byte are still delivered.
  if (!bom_checked_) {
    // The byte order mark may itself arrive split over chunks.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    line_ += good;
    if (!failed_ && line_.size() < kBom.size() && kBom.starts_with(line_)) return {};
    bom_checked_ = true;
    std::string head = std::move(line_);
    line_.clear();
    std::string_view rest = head;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    if (feed_lines(rest, out)) hold_data();
  } else {
    if (feed_lines(good, out)) hold_data();
  }
  if (failed_) return std::unexpected(*failed_);
  return {};
}

// Data still seen in bytes that go away with this call is copied now.
void SseDecoder::hold_data() {
  if (!has_data_ || data_held_) return;
  data_.assign(data_view_);
  data_held_ = true;
}

namespace {

// Position of the next `c` at or after `from`, or npos.
std::size_t find_byte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* at = std::memchr(s.data() + from, c, s.size() - from);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
}

// Appends what the caller has checked against the bound. The buffer doubles,
// and past half the bound takes the bound at once, so its room never passes
// the bound. While it moves the old buffer is held beside it: up to half the
// bound when only this grew it (8 + 16 MiB), short of the bound when an
// assign did.
void append_within_bound(std::string& s, std::string_view more) {
  const std::size_t need = s.size() + more.size();
  if (need <= s.capacity()) {
    s.append(more);
    return;
  }
  std::size_t room = std::max(need, 2 * s.capacity());
  if (room > kSseMaxBytes / 2) room = kSseMaxBytes;
  s.reserve(room);
  s.append(more);
}

}  // namespace

// Past the bound the stream is refused for good, and the line and the data
// held go at once.
bool SseDecoder::fail_bound(std::string_view what) {
  std::string message(what);
  message += " is longer than the limit of " + std::to_string(kSseMaxBytes) + " bytes (" +
             std::to_string(kSseMaxBytes >> 20) + " MiB)";
  // A UTF-8 fault met in the same chunk lies after this one.
  failed_ = SseError{SseError::Kind::Parse, std::move(message)};
  std::string().swap(line_);
  std::string().swap(data_);
  data_view_ = {};
  has_data_ = false;
  return false;
}

bool SseDecoder::feed_lines(std::string_view bytes, Sink out) {
  std::size_t pos = 0;
  if (skip_lf_ && !bytes.empty()) {
    if (bytes[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  // The next CR and the next LF, each looked up again only once passed: one
  // pass over the chunk whichever line ending it uses.
  std::size_t next_cr = find_byte(bytes, '\r', pos);
  std::size_t next_lf = find_byte(bytes, '\n', pos);
  while (pos < bytes.size()) {
    if (next_cr < pos) next_cr = find_byte(bytes, '\r', pos);
    if (next_lf < pos) next_lf = find_byte(bytes, '\n', pos);
    const auto end = std::min(next_cr, next_lf);
    // The bound holds for the line without its end, however it was cut.
    const std::string_view line =
        bytes.substr(pos, (end == std::string_view::npos ? bytes.size() : end) - pos);
    if (line_.size() + line.size() > kSseMaxBytes) return fail_bound("an event-stream line");
    if (end == std::string_view::npos) {
      append_within_bound(line_, line);
      return true;
    }
    if (!line_.empty()) {
      append_within_bound(line_, line);
      const bool ok = process_line(line_, true, out);
      line_.clear();
      if (!ok) return false;
    } else if (!process_line(line, false, out)) {
      return false;
    }
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos < bytes.size()) {
        if (bytes[pos] == '\n') ++pos;
      } else {
        skip_lf_ = true;
      }
    }
  }
  return true;
}

std::expected<void, SseError> SseDecoder::finish(std::vector<SseEvent>&) {
  data_view_ = {};
  data_held_ = false;
  if (failed_) return std::unexpected(*failed_);
  if (!utf8_carry_.empty()) {
    const text::Utf8Error at{static_cast<std::size_t>(offset_ - utf8_carry_.size()), 0};
    failed_ = SseError{SseError::Kind::Utf8, at.message()};
    return std::unexpected(*failed_);
  }
  // An unterminated last line, or an event without its blank line, is dropped.
  line_.clear();
  data_.clear();
  has_data_ = false;
  type_.clear();
  id_buffer_ = last_id_;
  return {};
}

bool SseDecoder::process_line(std::string_view line, bool held, Sink out) {
  if (line.empty()) {
    dispatch(out);
    return true;
  }
  if (line.front() == ':') return true;  // comment
  std::string_view field = line, value;
  if (line.starts_with("data:")) {  // most lines: no search for the colon
    field = line.substr(0, 4);
    value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    // Lines are joined by "\n"; the usual single line is seen where it lies.
    if (!has_data_) {
      data_held_ = held;
      if (held) {
        data_.assign(value);
      } else {
        data_view_ = value;
      }
    } else {
      const std::size_t so_far = data_held_ ? data_.size() : data_view_.size();
      if (so_far + 1 + value.size() > kSseMaxBytes) return fail_bound("an event's data");
      hold_data();
      append_within_bound(data_, "\n");
      append_within_bound(data_, value);
    }
    has_data_ = true;
  } else if (field == "id") {
    // An id sent again keeps the text already held.
    if (value.find('\0') == std::string_view::npos && value != id_buffer_.view()) id_buffer_ = value;
  } else if (field == "retry") {
    if (value.empty()) return true;
    std::uint64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return true;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      ms = ms > (UINT64_MAX - digit) / 10 ? UINT64_MAX : ms * 10 + digit;  // saturate
    }
    retry_ = ms;
  }
  return true;
}

void SseDecoder::dispatch(Sink out) {
  last_id_ = id_buffer_;
  if (!has_data_) {
    type_.clear();
    return;
  }
  has_data_ = false;
  const SseEventView event{type_.empty() ? std::string_view("message") : std::string_view(type_),
                           data_held_ ? std::string_view(data_) : data_view_, last_id_};
  out.call(out.target, event);
  data_.clear();
  data_view_ = {};
  data_held_ = false;
  type_.clear();
}

}  // namespace cloud::http
