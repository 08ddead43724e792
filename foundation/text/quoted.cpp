/*
 * Turns text into a form that can be shown in messages, in two styles: a quoted one that escapes
 * by Unicode properties, and an unquoted one that escapes only control characters and bytes that
 * do not decode. Both walk the text one decoded character at a time and append to the caller's
 * string, leaving what it already holds. The quoted style asks two range tables, through one
 * shared binary search, whether a character may appear as it is.
 */
#include "foundation/text/quoted.h"

#include <algorithm>
#include <cstdint>

#include "foundation/text/utf8.h"

namespace cloud::text {
namespace {

// Digits come out lowest first, so they are buffered and then appended in reverse: 0x1b stores
// 'b', '1' and appends "1b". Eight slots hold any 32-bit value, and the do-while makes zero give
// "0".
void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kNotPrintable[] = {
#include "foundation/text/printable_table.inc"
};

constexpr Range kGraphemeExtend[] = {
#include "foundation/text/grapheme_extend_table.inc"
};

template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) noexcept {
  // Finds the first range that starts after cp; only the one before it can contain cp. This needs
  // the table sorted by first, with no overlaps.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->last;
}

}  // namespace

bool is_printable(char32_t cp) noexcept {
  if (cp >= 0x20 && cp < 0x7F) return true;
  return !in_ranges(kNotPrintable, cp);
}

bool is_grapheme_extend(char32_t cp) noexcept {
  return cp >= 0x300 && in_ranges(kGraphemeExtend, cp);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = decode_utf8(text, pos);
    // A failed decode consumes one byte, so decoding resumes at the very next one.
    if (!cp) {
      out += "\\x{";
      append_hex(out, static_cast<unsigned char>(text[pos]));
      out += '}';
      ++pos;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // A mark that extends the character before it would merge into
        // that character (or into the quote) when shown as it is.
        if (is_printable(*cp) && !is_grapheme_extend(*cp))
          out.append(text.substr(start, pos - start));
        else
        {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(*cp));
          out += '}';
        }
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_on_one_line(std::string& out, std::string_view text) {
  auto escape = [&out](unsigned v) {
    out += "\\x";
    out += "0123456789abcdef"[(v >> 4) & 0xf];
    out += "0123456789abcdef"[v & 0xf];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++pos;
    } else if (c == '\n') {
      out += "\\n";
      ++pos;
    } else if (c == '\r') {
      out += "\\r";
      ++pos;
    } else if (c == '\t') {
      out += "\\t";
      ++pos;
    } else if (c < 0x80) {
      escape(c);
      ++pos;
    } else {
      const std::size_t start = pos;
      const auto cp = decode_utf8(text, pos);
      if (!cp) {
        escape(c);
        ++pos;
      } else if (*cp <= 0x9f) {
        // The code point is escaped, not its two bytes: C2 9B becomes \x9b.
        escape(static_cast<unsigned>(*cp));
      } else {
        out.append(text.substr(start, pos - start));
      }
    }
  }
}

}  // namespace cloud::text
