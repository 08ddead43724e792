/*
 * Converts bytes to Base64 text and back for two alphabets with one shared encoder and one shared
 * decoder. The public functions only choose the alphabet or its inverse table and whether padding
 * is used. The decoder checks the whole text before it builds any output, so a refused text yields
 * an error with its position and no partial result. The inverse tables are computed at compile
 * time from the same strings the encoder uses, which keeps both directions in step.
 */
#include "foundation/codec/base64.h"

#include <array>
#include <cstdint>

namespace cloud::codec {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Lies outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t kNone = 0xff;

// Has an entry for every byte value, so the decoder can index it with any input byte without a
// range check.
constexpr std::array<std::uint8_t, 256> inverse(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNone;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kStandardInverse = inverse(kStandard);
constexpr auto kUrlSafeInverse = inverse(kUrlSafe);

void encode(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Room for whole groups of four, which is exact with padding and up to two bytes too many
  // without.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, hence "TWFu".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (n - i == 1) {
    // Eight bits fill one symbol and two bits of the next, the rest being zero: "M" gives 19 and
    // 16, so "TQ==".
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (n - i == 2) {
    // Sixteen bits need three symbols, the last with two zero bits at its end: "Ma" becomes
    // "TWE=".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
}

std::unexpected<Base64Error> refuse(Base64Error::Kind kind, unsigned char symbol = 0,
                                    std::size_t offset = 0) {
  return std::unexpected(Base64Error{kind, symbol, offset});
}

// Checks in order: symbols left to right (an "=" counts as a bad symbol where
// no padding may stand: inside a group's first two places, or before another
// symbol), then the length, then the padding, then the unused low bits.
std::expected<std::string, Base64Error> decode(std::string_view text,
                                               const std::array<std::uint8_t, 256>& table,
                                               bool padded) {
  using Kind = Base64Error::Kind;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t symbols = 0;
  while (symbols < n && p[symbols] != '=') {
    if (table[p[symbols]] == kNone) return refuse(Kind::InvalidSymbol, p[symbols], symbols);
    ++symbols;
  }
  if (symbols < n) {
    // "TWFu=" is refused here with offset 4, since a complete group leaves no place for padding.
    if (symbols % 4 < 2) return refuse(Kind::InvalidSymbol, '=', symbols);
    for (std::size_t i = symbols; i < n; ++i) {
      if (p[i] == '=') continue;
      // A symbol after padding: the padding stood where no padding may.
      if (table[p[i]] == kNone) return refuse(Kind::InvalidSymbol, p[i], i);
      // In "TQ=A" the blame falls on the "=" at offset 2, whereas "TQ=*" reports the "*" at offset
      // 3, which is in neither alphabet.
      return refuse(Kind::InvalidSymbol, '=', symbols);
    }
  }
  const std::size_t rest = symbols % 4;
  // A lone symbol carries six bits, too few for a byte. No "=" can follow it at this point, so `n`
  // equals the number of symbols.
  if (rest == 1) return refuse(Kind::InvalidLength, 0, n);
  const std::size_t padding = n - symbols;
  // With padding, two leftover symbols need "==", three need "=" and none need nothing; the outer
  // modulo turns 4 into 0 for that last case.
  if (padded ? padding != (4 - rest) % 4 : padding != 0) return refuse(Kind::InvalidPadding);
  if (rest != 0) {
    const unsigned char last = p[symbols - 1];
    // Two symbols hold 12 bits for one byte and three hold 18 bits for two, leaving four or two
    // bits that must be zero. "TR==" is refused because R is 17, whose low four bits are 1;
    // otherwise it would decode to the same byte as "TQ==".
    const std::uint8_t unused = rest == 2 ? 0x0f : 0x03;
    if (table[last] & unused) return refuse(Kind::InvalidLastSymbol, last, symbols - 1);
  }

  std::string out;
  // A rest of 2 adds one byte and a rest of 3 adds two, so "TWE=" reserves exactly 2.
  out.reserve(symbols / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v = (std::uint32_t{table[p[i]]} << 18) | (std::uint32_t{table[p[i + 1]]} << 12) |
                            (std::uint32_t{table[p[i + 2]]} << 6) | table[p[i + 3]];
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  if (rest >= 2) {
    std::uint32_t v = (std::uint32_t{table[p[i]]} << 18) | (std::uint32_t{table[p[i + 1]]} << 12);
    if (rest == 3) v |= std::uint32_t{table[p[i + 2]]} << 6;
    out += static_cast<char>(v >> 16);
    if (rest == 3) out += static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(offset);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::InvalidPadding:
      break;
  }
  return "Invalid padding";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStandard, true);
  return out;
}

// Keeps what `out` already holds and adds the padded text after it.
void base64_encode_append(std::string& out, std::string_view bytes) {
  encode(out, bytes, kStandard, true);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kUrlSafe, false);
  return out;
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandardInverse, true);
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeInverse, false);
}

}  // namespace cloud::codec
