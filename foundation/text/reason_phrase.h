#pragma once

#include <cstdint>
#include <string_view>

namespace cloud::text {

// Canonical reason phrase of an HTTP status code, or "<unknown status code>"
// for a code that has none.
std::string_view reason_phrase(std::uint16_t status) noexcept;

// True when `status` has a canonical phrase.
bool has_reason_phrase(std::uint16_t status) noexcept;

}  // namespace cloud::text
