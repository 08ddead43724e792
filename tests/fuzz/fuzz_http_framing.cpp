// The answer checks made without curl: header lines ("name: value") are
// judged for framing and validity, each against a plain byte-by-byte model.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "foundation/http/http_client.h"
#include "fuzz_check.h"

namespace http = cloud::http;

namespace {
// Lengths are compared first, so the loop can index both names with one counter. Only 'A' to 'Z'
// are folded, by adding 32 ('A' 65 becomes 'a' 97); bytes outside ASCII must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Content-Length items: optional blanks, decimal digits, optional blanks;
// every item of every such header the same number, at most 2^63 - 1.
bool model_frames(const http::Headers& headers) {
  std::optional<std::uint64_t> seen;
  // With no Content-Length header at all, sound stays true and the model accepts.
  bool chunked = false, sound = true;
  for (const auto& h : headers) {
    if (same_name(h.name, "transfer-encoding")) chunked = true;
    if (!same_name(h.name, "content-length")) continue;
    std::size_t i = 0;
    const std::string& v = h.value;
    for (;;) {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      std::uint64_t n = 0;
      std::size_t digits = 0;
      bool overflow = false;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        const std::uint64_t d = std::uint64_t(v[i] - '0');
        // Tests before multiplying whether n * 10 + d would pass 2^63 - 1. With n =
        // 922337203685477580, d = 7 still fits and d = 8 does not. Later digits may wrap n, which
        // is harmless for an unsigned type because the flag stays set.
        if (n > (std::uint64_t(std::numeric_limits<std::int64_t>::max()) - d) / 10) overflow = true;
        n = n * 10 + d;
        ++digits;
        ++i;
      }
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n')) ++i;
      // An item without digits fails, so an empty value and the end of "5," are both refused; "5,
      // 5" passes and "5, 6" does not.
      if (digits == 0 || overflow || (i < v.size() && v[i] != ',') || (seen && *seen != n)) sound = false;
      // Leaves only this header. The outer loop goes on, since a later Transfer-Encoding still
      // makes the result true.
      if (!sound) break;
      seen = n;
      if (i == v.size()) break;
      ++i;  // the comma
    }
  }
  return chunked || sound;
}

// The bytes are read as unsigned so that those from 0x80 up pass; as signed chars they would be
// negative and fall below 0x20.
bool model_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool model_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = cloud::fuzz::as_text(data, size);
  // The whole input is judged before it is split, since no line taken from it can hold a '\n'.
  FUZZ_CHECK(http::is_valid_header_value(rest) == model_value(rest));
  http::Headers headers;
  while (!rest.empty()) {
    const std::string_view line = cloud::fuzz::take_line(rest);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Headers with invalid names or values are kept too, so the framing check also meets them.
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    FUZZ_CHECK(http::is_valid_header_name(headers.back().name) == model_name(headers.back().name));
    FUZZ_CHECK(http::is_valid_header_value(value) == model_value(value));
    const auto found = http::find_header(headers, headers.back().name);
    FUZZ_CHECK(found.has_value());
  }
  // Runs once over the full list, because lengths must also agree between separate headers.
  FUZZ_CHECK(http::content_length_frames(headers) == model_frames(headers));
  return 0;
}
