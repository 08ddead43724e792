// UUIDs as 16 bytes: version-4 generation from OpenSSL's random source, the
// reader of the four textual forms, and the lower-case 36-character writer.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cloud::codec {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool is_nil() const noexcept;
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case.
  std::string to_string() const;
  void append_to(std::string& out) const;

  auto operator<=>(const Uuid&) const = default;
};

// A random version-4 (RFC 4122 variant) UUID. Fails only when the random
// source does.
std::expected<Uuid, std::string> new_uuid_v4();

// Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, or "urn:uuid:" followed by it; digits in either case. The error is
// a description of the fault ("invalid length ...", "invalid character ...").
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// The 32-digit and the hyphenated 36-character forms only, digits in either
// case, with the shorter fault texts of the log service's records:
// "invalid length: expected 32 or 36 characters, found {}",
// "invalid group at character {}" (1-based), or
// "invalid character: expected a hexadecimal digit".
std::expected<Uuid, std::string> parse_plain_uuid(std::string_view text);

}  // namespace cloud::codec
