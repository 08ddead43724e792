/*
 * Checks text against the writer's output by scanning forward from p_, without building a value.
 * Each scan works on a local pointer or span and moves p_ past the token only once it is accepted,
 * so a refused token leaves the position where it was. scalar_value picks the scan from the first
 * byte, and number_span measures a number before its spelling is judged.
 */
#include "foundation/json/written_form.h"

#include <cstring>

#include "foundation/codec/hex.h"
#include "foundation/text/byte_scan.h"
#include "foundation/text/utf8.h"

namespace cloud::json {

namespace {
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool FormScan::string() {
  if (!peek('"')) return false;
  const char* p = p_ + 1;
  for (;;) {
    p = text::find_json_string_stop(p, end_);
    if (p == end_) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return false;  // a raw control byte: the writer escapes it
    if (c >= 0x80) {
      std::size_t at = 0;
      const std::string_view rest(p, static_cast<std::size_t>(end_ - p));
      if (!text::decode_utf8(rest, at)) return false;
      p += at;
      continue;
    }
    // A backslash: only the escapes the writer itself makes.
    if (end_ - p < 2) return false;
    switch (p[1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        continue;
      case 'u': {
        // The writer uses this escape for bytes below 0x20, so the third digit can only be 0 or 1
        // and the fourth must be lowercase.
        if (end_ - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1') || !lower_hex(p[5]))
          return false;
        const int v = (p[4] - '0') * 16 + codec::hex_digit_value(static_cast<unsigned char>(p[5]));
        // Those with a short escape are written short.
        if (v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
        p += 6;
        continue;
      }
      default:
        return false;
    }
  }
  p_ = p + 1;
  return true;
}

FormScan::Number FormScan::number_span() const {
  const char* p = p_;
  const char* const end = end_;
  bool integral = true;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p != end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return {};
  // After a leading zero no more digits are taken: 01 yields the span 0 and leaves the 1 unread.
  if (*p++ != '0')
    while (p != end && is_digit(*p)) ++p;
  if (p != end && *p == '.') {
    integral = false;
    if (++p == end || !is_digit(*p)) return {};
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return {};
    while (p != end && is_digit(*p)) ++p;
  }
  return {{p_, static_cast<std::size_t>(p - p_)}, integral};
}

bool FormScan::float64() {
  const std::string_view n = number_span().text;
  if (n.empty()) return false;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
  if (ec != std::errc() || ptr != n.data() + n.size()) return false;
  // Formatting the parsed number again proves its spelling: 1.50 comes back as 1.5 and 1e5 as
  // 100000.0, so both are refused.
  char buf[kMaxFloatChars];
  if (std::string_view(buf, format_float_into(buf, d)) != n) return false;
  p_ += n.size();
  return true;
}

bool FormScan::scalar_value() {
  if (p_ == end_) return false;
  switch (*p_) {
    case 'n': return null();
    case 't': case 'f': return boolean();
    case '"': return string();
    default: break;
  }
  const auto [n, integral] = number_span();
  // An opening brace or bracket also ends here, since it yields an empty span.
  if (n.empty()) return false;
  if (!integral) return float64();
  // Integers the tree keeps as integers; larger ones it turns into floats.
  return n.front() == '-' ? integer_at<std::int64_t>(n) : integer_at<std::uint64_t>(n);
}

}  // namespace cloud::json
