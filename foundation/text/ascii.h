// ASCII case folding for protocol tokens (header names, key names, hex ids):
// bytes outside A-Z, UTF-8 included, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace cloud::text {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace cloud::text
