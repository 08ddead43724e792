/*
 * Percent-encodes and decodes pieces of URLs byte by byte, without parsing a whole URL. Single
 * segments, whole paths and form data each leave a different set of characters as they are; what
 * they escape becomes one upper-case "%XX" per byte.
 */
#include <string>

#include "foundation/codec/hex.h"
#include "foundation/url/percent_escape.h"
#include "foundation/url/url.h"

namespace cloud::url {
namespace {

constexpr bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

inline void put_escape(std::string& out, unsigned char c) { append_percent_escape(out, c); }

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  // An index past the end gives -1 like a non-digit, so a "%" or "%4" that ends the input is
  // copied unchanged.
  const auto digit = [&](std::size_t at) {
    return at < input.size() ? codec::hex_digit_value(static_cast<unsigned char>(input[at])) : -1;
  };
  for (std::size_t i = 0; i < input.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%252F" becomes
    // "%2F".
    if (input[i] == '%' && digit(i + 1) >= 0 && digit(i + 2) >= 0) {
      out += static_cast<char>(digit(i + 1) * 16 + digit(i + 2));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (is_unreserved(c)) out += static_cast<char>(c);
    else put_escape(out, c);
  }
  return out;
}

std::expected<std::string, std::string> encode_path_keep_slashes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t start = 0;
  while (true) {
    auto slash = value.find('/', start);
    const auto segment = value.substr(start, slash == std::string_view::npos ? value.npos : slash - start);
    // The URL parser would resolve a dot segment and change the path, so the whole value is
    // refused: "a/../b" fails, "a/..b" passes.
    if (segment == "." || segment == "..")
      return std::unexpected("path segment `" + std::string(segment) + "` is not allowed");
    // "%" is escaped too, so the value is taken literally. Bytes from 0x80 up pass unchanged and
    // are left to the URL parser to escape.
    for (unsigned char c : segment) {
      // '\\' would split the segment for http URLs, so it is escaped as well.
      if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '%' || c == '\\') put_escape(out, c);
      else out += static_cast<char>(c);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

void form_urlencode_append(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      put_escape(out, c);
  }
}

FormSerializer& FormSerializer::append(std::string_view name, std::string_view value) {
  // Each pair writes at least "=", so out_ is never empty after one: two empty pairs give "=&=".
  if (!out_.empty()) out_ += '&';
  form_urlencode_append(out_, name);
  out_ += '=';
  form_urlencode_append(out_, value);
  return *this;
}

std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  FormSerializer s;
  for (const auto& [name, value] : pairs) s.append(name, value);
  return std::move(s).str();
}

}  // namespace cloud::url
