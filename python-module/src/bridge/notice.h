#pragma once
// The retry notice of the blocking path, written straight to descriptor 2.
// No Python header: it is written with the GIL released.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/runtime/output_line.h"
#include "foundation/text/utf8.h"

namespace cloud::py {

// Lines to descriptors 1 and 2 go through the one writer under one lock.
using rt::output_lock;
using rt::write_line;

// Remote text as it may stand inside one line on a terminal: C0 controls
// (CR, LF and TAB included), DEL and C1 controls written as escapes, so that
// a server can neither add lines nor drive the terminal. Bytes that are not
// UTF-8 are escaped too: a lone 0x9b is a control to some terminals.
inline void append_escaped_for_line(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&out](unsigned v) {
    out += "\\x";
    out += kHex[(v >> 4) & 0xf];
    out += kHex[v & 0xf];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else hex(c);
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    const auto cp = text::decode_utf8(text, pos);
    if (!cp) {
      hex(c);
      ++pos;
    } else if (*cp <= 0x9f) {
      hex(static_cast<unsigned>(*cp));
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
}

// "Retrying {label} after {d:.2f} seconds. Retry count: {n}. Retryable exception: {display}\n",
// the display escaped so that the notice stays one line.
inline std::string format_retry_notice(std::string_view label, double delay_secs, std::uint64_t count,
                                std::string_view display) {
  // to_chars, not printf: the C locale's decimal point must not leak in
  // (Python code may set LC_NUMERIC to one with a comma).
  char delay[328];  // room for any double in fixed notation
  const auto written = std::to_chars(delay, delay + sizeof delay, delay_secs, std::chars_format::fixed, 2);
  std::string line = "Retrying ";
  line += label;
  line += " after ";
  line.append(delay, written.ec == std::errc() ? written.ptr : delay);
  line += " seconds. Retry count: ";
  line += std::to_string(count);
  line += ". Retryable exception: ";
  append_escaped_for_line(line, display);
  line += '\n';
  return line;
}

}  // namespace cloud::py
