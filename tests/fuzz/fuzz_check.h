// What a fuzz target asserts. A broken property aborts so that libFuzzer
// keeps the input, and the plain replay driver fails its test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/text/utf8.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace cloud::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text before the first '\n' (for targets taking two inputs).
inline std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// A backslash before each character, so that a glob reads the text
// literally: a UTF-8 sequence stays whole, any other byte stands alone.
inline std::string escape_each_character(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at;
    if (!cloud::text::decode_utf8(text, next)) next = at + 1;
    out += '\\';
    out += text.substr(at, next - at);
    at = next;
  }
  return out;
}

}  // namespace cloud::fuzz
