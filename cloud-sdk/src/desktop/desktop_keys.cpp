/*
 * Turns button names, key names and single characters into the numbers that pointer and key
 * messages carry. A key name is trimmed, then tried as one character, as an entry in the fixed
 * table and as a function key, in that order; the first match wins. Characters reached by name and
 * characters typed as text share one conversion, so both give the same keysym. Apart from the
 * constant table there is no shared state.
 */
#include "desktop/desktop_keys.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "foundation/text/ascii.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"

namespace cloud::sdk {
namespace {

// Built once, on first use, and only read afterwards. Modifiers are the
// left-hand keys.
const std::unordered_map<std::string, std::uint32_t>& key_table() {
  static const std::unordered_map<std::string, std::uint32_t> table = {
      {"enter", 0xFF0D},     {"tab", 0xFF09},       {"escape", 0xFF1B}, {"backspace", 0xFF08},
      {"delete", 0xFFFF},    {"space", 0x0020},     {"up", 0xFF52},     {"down", 0xFF54},
      {"left", 0xFF51},      {"right", 0xFF53},     {"home", 0xFF50},   {"end", 0xFF57},
      {"page_up", 0xFF55},   {"page_down", 0xFF56}, {"shift", 0xFFE1},  {"ctrl", 0xFFE3},
      {"control", 0xFFE3},   {"alt", 0xFFE9},       {"meta", 0xFFE7},
  };
  return table;
}

// "f1" to "f12": the digits after "f" read as an unsigned 8-bit number
// (a leading "+" and leading zeros allowed).
std::optional<std::uint32_t> function_key(std::string_view folded) {
  if (folded.size() < 2 || folded[0] != 'f') return std::nullopt;
  std::string_view digits = folded.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping here keeps the value small however many digits follow, so the multiplication cannot
    // wrap round to a valid number.
    if (value > 255) return std::nullopt;
  }
  if (value < 1 || value > 12) return std::nullopt;
  // The F keys are consecutive from 0xFFBE, so f5 gives 0xFFBD + 5 = 0xFFC2.
  return 0xFFBDu + value;
}

}  // namespace

Result<std::uint8_t> parse_mouse_button(std::string_view name) {
  const std::string folded = text::ascii_lower(name);
  if (folded == "left") return std::uint8_t{1};
  if (folded == "middle") return std::uint8_t{2};
  if (folded == "right") return std::uint8_t{4};
  return std::unexpected(ClientError::client("unsupported mouse button `" + folded +
                                             "`; expected left, middle, or right"));
}

Result<std::uint32_t> keysym_for_char(char32_t c) {
  switch (c) {
    case 0x08: return 0xFF08u;
    case 0x09: return 0xFF09u;
    // Line feed and carriage return both map to Return, so a CR LF pair in typed text presses it
    // twice.
    case 0x0A:
    case 0x0D: return 0xFF0Du;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char code[16];
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
    return std::unexpected(ClientError::client(std::string("unsupported control character U+") +
                                               code + " for desktop typing"));
  }
  if (c < 0x7F) return static_cast<std::uint32_t>(c);
  // Characters from U+0080 up use the Unicode keysym range: the euro sign, U+20AC, becomes
  // 0x010020AC.
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

Result<std::uint32_t> parse_desktop_key(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(ClientError::client("desktop key name cannot be empty"));
  std::size_t pos = 0;
  // Holds only when one character fills the whole name, however many bytes it takes. This runs
  // before case folding, so "A" gives 0x41 and "a" gives 0x61. A lone space was trimmed to nothing
  // above, hence the table's "space" entry.
  if (auto cp = text::decode_utf8(trimmed, pos); cp && pos == trimmed.size()) {
    return keysym_for_char(*cp);
  }
  const std::string folded = text::ascii_lower(trimmed);
  const auto& table = key_table();
  if (auto hit = table.find(folded); hit != table.end()) return hit->second;
  if (auto f = function_key(folded)) return *f;
  return std::unexpected(ClientError::client("unsupported desktop key `" + std::string(trimmed) + "`"));
}

}  // namespace cloud::sdk
