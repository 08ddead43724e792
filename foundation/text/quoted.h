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

// Remote text as it may stand inside one line the system writes to a
// terminal, without quotes: C0 controls (tab, CR and LF written \t \r \n),
// DEL and C1 controls written \xHH, so that a server can neither add lines
// nor drive the terminal. Bytes that are not UTF-8 are written \xHH too: a
// lone 0x9b is a control to some terminals. Everything else is unchanged.
void append_on_one_line(std::string& out, std::string_view text);

}  // namespace cloud::text
