// The Unicode White_Space property, for trimming and "blank" checks.
#pragma once

#include <string_view>

namespace cloud::text {

bool is_white_space(char32_t cp) noexcept;

// Removes White_Space characters from both ends. Bytes that are not valid
// UTF-8 are not white space and stop the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

// True when the text is empty or White_Space only.
inline bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

}  // namespace cloud::text
