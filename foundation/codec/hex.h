// Hexadecimal text of bytes: written lower-case, read in either case.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cloud::codec {

std::string hex_encode(std::string_view bytes);
void hex_encode_append(std::string& out, std::string_view bytes);

// The value of one hexadecimal digit, or -1. Inline: the parsers call it per
// byte.
constexpr int hex_digit_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "odd number of hex digits: {}" (the length) or
// "invalid hex digit {} at offset {}" (the byte's code).
std::expected<std::string, std::string> hex_decode(std::string_view text);

}  // namespace cloud::codec
