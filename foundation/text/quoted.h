// The quoted form of a text used in messages: "a \"b\" c\\d\n".
#pragma once

#include <string>
#include <string_view>

namespace cloud::text {

// Printable: not a control, format, surrogate, private-use, unassigned,
// line or paragraph separator, nor a space other than U+0020.
bool is_printable(char32_t cp) noexcept;
// A mark that extends the character before it (Grapheme_Extend).
bool is_grapheme_extend(char32_t cp) noexcept;

// Double quotes around the text; '"' and '\\' get a backslash; tab, CR, LF and
// NUL are written \t \r \n \0; other non-printable characters and
// grapheme extenders \u{hex} (lower-case). Invalid UTF-8 bytes are written \x{hex} each.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace cloud::text
