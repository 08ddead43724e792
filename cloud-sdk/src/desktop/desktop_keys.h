// Names of mouse buttons and keys, and the characters they type, as RFB
// button-mask bits and X11 keysyms.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/client_error.h"

namespace cloud::sdk {

// "left" 1, "middle" 2, "right" 4; ASCII case ignored, nothing trimmed.
Result<std::uint8_t> parse_mouse_button(std::string_view name);

// A named key ("enter", "ctrl", "f5", ...), or one character by the typing
// rule; surrounding white space is ignored.
Result<std::uint32_t> parse_desktop_key(std::string_view name);

// The keysym that types one character; control characters other than
// backspace, tab, line feed and carriage return are refused.
Result<std::uint32_t> keysym_for_char(char32_t c);

}  // namespace cloud::sdk
