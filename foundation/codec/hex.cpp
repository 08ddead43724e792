/*
 * Writes bytes as pairs of hexadecimal digits and reads such pairs back, refusing malformed text
 * before any output is built.
 */
#include "foundation/codec/hex.h"

namespace cloud::codec {

void hex_encode_append(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  // The unsigned type keeps both indexes within 0 to 15 for bytes of 0x80 and above.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  hex_encode_append(out, bytes);
  return out;
}

std::expected<std::string, std::string> hex_decode(std::string_view text) {
  // Digits are checked before the length, so "abz" reports the "z" at offset 2 and not the odd
  // count.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_digit_value(static_cast<unsigned char>(text[i])) < 0)
      return std::unexpected("invalid hex digit " +
                             std::to_string(static_cast<unsigned char>(text[i])) + " at offset " +
                             std::to_string(i));
  if (text.size() % 2 != 0)
    return std::unexpected("odd number of hex digits: " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 2);
  // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79. The even length makes i + 1
  // valid.
  for (std::size_t i = 0; i < text.size(); i += 2)
    out += static_cast<char>(hex_digit_value(static_cast<unsigned char>(text[i])) << 4 |
                             hex_digit_value(static_cast<unsigned char>(text[i + 1])));
  return out;
}

}  // namespace cloud::codec
