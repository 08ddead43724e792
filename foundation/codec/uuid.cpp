/*
 * Generates random UUIDs and converts them to and from text, over a plain array of 16 bytes.
 * parse_uuid picks the form by length alone, removes braces or prefix and leaves the rest to
 * read_hyphenated, which drops the hyphens and passes 32 digits to read_simple. The offset of the
 * stripped part travels along, so errors give 0-based positions in the caller's whole text.
 * parse_plain_uuid takes a separate path through hex_decode and words its errors differently.
 */
#include "foundation/codec/uuid.h"

#include <algorithm>

#include "foundation/codec/hex.h"
#include "foundation/crypto/random.h"

namespace cloud::codec {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Where the hyphens of the 36-character form stand.
constexpr bool is_hyphen_place(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Anything outside printable ASCII is shown by number, so a line feed reads "byte 10" and cannot
// break up the message.
std::string describe_char(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return "`" + std::string(1, static_cast<char>(c)) + "`";
  return "byte " + std::to_string(c);
}

// 32 digits with no separators; `base` is the offset of `digits` in the text.
std::expected<Uuid, std::string> read_simple(std::string_view digits, std::size_t base) {
  Uuid u;
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_digit_value(static_cast<unsigned char>(digits[i]));
    if (v < 0)
      return std::unexpected("invalid character: expected a hexadecimal digit, found " +
                             describe_char(static_cast<unsigned char>(digits[i])) + " at " +
                             std::to_string(base + i));
    // The first digit of a pair ends up in the high half: "4f" makes the byte 0x04, then 0x4f.
    u.bytes[i / 2] = static_cast<std::uint8_t>(u.bytes[i / 2] << 4 | v);
  }
  return u;
}

// Reads 36 characters without checking the size, so the caller must have made sure of the length.
std::expected<Uuid, std::string> read_hyphenated(std::string_view text, std::size_t base) {
  std::string digits;
  for (std::size_t i = 0; i < 36; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_hyphen_place(i)) {
      if (c != '-')
        return std::unexpected("invalid character: expected `-`, found " + describe_char(c) +
                               " at " + std::to_string(base + i));
      continue;
    }
    // Checked here because positions shift once hyphens are dropped: the digit at place 9 of the
    // text is number 8 in `digits`, and read_simple would report the wrong place.
    if (hex_digit_value(c) < 0)
      return std::unexpected("invalid character: expected a hexadecimal digit, found " +
                             describe_char(c) + " at " + std::to_string(base + i));
    digits += static_cast<char>(c);
  }
  return read_simple(digits, base);
}

}  // namespace

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

void Uuid::append_to(std::string& out) const {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.reserve(out.size() + 36);
  hex_encode_append(out, all.substr(0, 4));
  // Groups of 4, 2, 2, 2 and 6 bytes give the 8-4-4-4-12 digits.
  for (std::size_t at : {4, 6, 8}) {
    out += '-';
    hex_encode_append(out, all.substr(at, 2));
  }
  out += '-';
  hex_encode_append(out, all.substr(10));
}

std::string Uuid::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

std::expected<Uuid, std::string> new_uuid_v4() {
  Uuid u;
  crypto::random_bytes(u.bytes);
  // The high half of byte 6 holds the version, so 0xab becomes 0x4b. The top two bits of byte 8
  // become binary 10 for the variant, so 0xff becomes 0xbf. The other 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  // The length test also guards the reads below: front, back and the fixed-size readers rely on
  // it.
  switch (text.size()) {
    case 32: return read_simple(text, 0);
    case 36: return read_hyphenated(text, 0);
    case 38:
      if (text.front() != '{')
        return std::unexpected("invalid character: expected `{`, found " +
                               describe_char(static_cast<unsigned char>(text.front())) + " at 0");
      if (text.back() != '}')
        return std::unexpected("invalid character: expected `}`, found " +
                               describe_char(static_cast<unsigned char>(text.back())) + " at 37");
      return read_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (!text.starts_with(kUrnPrefix))
        return std::unexpected(std::string("invalid character: expected the prefix `urn:uuid:`"));
      return read_hyphenated(text.substr(kUrnPrefix.size()), kUrnPrefix.size());
    default: break;
  }
  return std::unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                         std::to_string(text.size()));
}

std::expected<Uuid, std::string> parse_plain_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen = is_hyphen_place(i);
      // Catches both a missing hyphen and one standing where a digit belongs.
      if (hyphen != (text[i] == '-'))
        return std::unexpected("invalid group at character " + std::to_string(i + 1));
      if (!hyphen) digits += text[i];
    }
    // From here text views the local string, which must therefore outlive the decoding below.
    text = digits;
  } else if (text.size() != 32) {
    return std::unexpected("invalid length: expected 32 or 36 characters, found " +
                           std::to_string(text.size()));
  }
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(std::string("invalid character: expected a hexadecimal digit"));
  Uuid u;
  std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
  return u;
}

}  // namespace cloud::codec
