// Base64 of RFC 4648: the standard alphabet with "=" padding and the URL-safe
// alphabet without padding. Decoders accept only the canonical text, the one
// the encoder would write for the same bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace cloud::codec {

// Why a text was refused. `offset` counts bytes from 0; for InvalidLength it
// is the text's length.
struct Base64Error {
  enum class Kind : unsigned char { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  unsigned char symbol = 0;
  std::size_t offset = 0;

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}",
  // "Invalid last symbol {}, offset {}." or "Invalid padding".
  std::string message() const;
  bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::string_view bytes);
void base64_encode_append(std::string& out, std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Standard alphabet, padding required. The result is reserved at its exact
// size once, so a secret leaves no stray copy behind in freed memory.
std::expected<std::string, Base64Error> base64_decode(std::string_view text);
// URL-safe alphabet; any "=" is refused.
std::expected<std::string, Base64Error> base64url_decode(std::string_view text);

}  // namespace cloud::codec
