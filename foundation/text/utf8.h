// UTF-8 validation and decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloud::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Where a text stops being well-formed UTF-8 (Unicode's "maximal subpart" rule).
struct Utf8Error {
  std::size_t valid_up_to = 0;   // bytes before the fault are valid
  std::size_t error_length = 0;  // bad sequence length; 0 = the text ends inside a sequence
  std::string message() const;   // e.g. "invalid utf-8 sequence of 1 bytes from index 3"
};

// nullopt when `bytes` is valid UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;
inline bool is_valid_utf8(std::string_view bytes) noexcept { return !validate_utf8(bytes); }

// Decodes one code point at `pos`; on success advances `pos`. On a bad or
// truncated sequence returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos) noexcept;

// Length of the well-formed prefix of the (possibly bad) sequence at `pos`
// (at least 1 byte), the unit that lossy decoding replaces by one U+FFFD.
std::size_t bad_sequence_length(std::string_view bytes, std::size_t pos) noexcept;

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Valid text unchanged; each maximal bad subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace cloud::text
