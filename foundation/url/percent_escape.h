// One byte as "%XX" (upper-case hex), for the URL serialiser and the encoders.
#pragma once

#include <string>

namespace cloud::url {

inline void append_percent_escape(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace cloud::url
