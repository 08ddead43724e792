/*
 * Trims white space by decoding whole code points from either end and narrowing a view, so nothing
 * is copied and the result lives no longer than the caller's text.
 */
#include "foundation/text/white_space.h"

#include "foundation/text/utf8.h"

namespace cloud::text {

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Start of the last code point that ends at `end`, or `end` when the bytes
// before it are not a whole code point.
std::size_t last_start(std::string_view s, std::size_t end) noexcept {
  std::size_t start = end;
  // A UTF-8 sequence has at most four bytes, which bounds the walk back over malformed input.
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  return start;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    const auto cp = decode_utf8(text, pos);
    if (!cp || !is_white_space(*cp)) break;
    begin = pos;
  }
  return text.substr(begin);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = last_start(text, end);
    std::size_t pos = start;
    const auto cp = decode_utf8(text, pos);
    // The code point must end exactly at `end`: with a space followed by a stray 0x80, decoding
    // stops one byte short and the trimming ends.
    if (!cp || pos != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace cloud::text
