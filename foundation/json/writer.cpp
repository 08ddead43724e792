/*
 * Turns values into JSON text, appended to a string the caller owns. Before each key or value,
 * prefix decides from depth_, has_items_ and after_key_ whether a comma or line break is due, and
 * value walks a tree through the same calls a streaming user makes. The output is well formed only
 * if each key is followed by one value and each begin has its matching end. Strings without bytes
 * to escape are copied whole.
 */
#include "foundation/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/text/byte_scan.h"

namespace cloud::json {

std::size_t format_float_into(char* buf, double d) {
  char* o = buf;
  auto put = [&o](std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    o += s.size();
  };
  if (std::isnan(d)) {
    put("NaN");
    return 3;
  }
  if (std::isinf(d)) {
    put(d < 0 ? "-inf" : "inf");
    return static_cast<std::size_t>(o - buf);
  }
  char sci_buf[64];
  auto res = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, d, std::chars_format::scientific);
  std::string_view sci(sci_buf, static_cast<std::size_t>(res.ptr - sci_buf));
  // sci is "[-]d[.ddd]e(+|-)xx": collect the digits and the exponent.
  std::size_t pos = 0;
  if (sci[0] == '-') {
    *o++ = '-';
    pos = 1;
  }
  std::size_t e = sci.find('e');
  char digit_buf[24];
  std::size_t nd = 0;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digit_buf[nd++] = sci[i];
  const std::string_view digits(digit_buf, nd);
  int exp10 = 0;
  // from_chars reads a minus but rejects a plus, so a plus is stepped over along with the e.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.D x 10^kk
  // 1500.0 arrives as 1.5e+03: digits 15, n 2, kk 4, so two zeros and .0 follow. Zero has the
  // digit 0 and kk 1 and becomes 0.0.
  if (n <= kk && kk <= 16) {
    put(digits);
    std::memset(o, '0', static_cast<std::size_t>(kk - n));
    o += kk - n;
    put(".0");
  } else if (0 < kk && kk <= 16) {
    // 12.5 has digits 125 and kk 2, so the point goes after the second digit.
    put(digits.substr(0, static_cast<std::size_t>(kk)));
    *o++ = '.';
    put(digits.substr(static_cast<std::size_t>(kk)));
  } else if (-5 < kk && kk <= 0) {
    // 0.001 has digit 1 and kk -2, hence two zeros after the point. The lowest kk here is -4, so
    // 0.00001 stays plain while 0.000001 becomes 1e-6.
    put("0.");
    std::memset(o, '0', static_cast<std::size_t>(-kk));
    o += -kk;
    put(digits);
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits.substr(1));
    }
    *o++ = 'e';
    // kk - 1 is the exponent of the first digit again, written without plus sign or padding. With
    // at most 17 digits, a text such as -1.2345678901234567e-300 takes 24 characters, within
    // kMaxFloatChars.
    o = std::to_chars(o, o + 8, kk - 1).ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

void append_float(std::string& out, double d) {
  char buf[kMaxFloatChars];
  out.append(buf, format_float_into(buf, d));
}

std::string format_float(double d) {
  std::string s;
  append_float(s, d);
  return s;
}

namespace {

// Appends `n` bytes written by `fill` at the pointer it gets: one capacity
// check and no zero-filling for the lot.
template <class Fill>
void append_with(std::string& out, std::size_t n, Fill fill) {
  const std::size_t at = out.size();
  // The size passed to the callback may exceed the one asked for (it is the
  // new capacity in some library versions); the bytes wanted are our own.
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    fill(p + at);
    return at + n;
  });
}

// run marks the first byte not yet copied and at the next byte to escape; each turn copies the
// stretch between them, then the escape. When at reaches end, only the last stretch is left.
void append_escaped(std::string& out, const char* run, const char* at, const char* end) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (;;) {
    out.append(run, static_cast<std::size_t>(at - run));
    if (at == end) break;
    const auto c = static_cast<unsigned char>(*at);
    run = at + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    at = text::find_json_string_special(run, end);
  }
  out += '"';
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  const char* const end = s.data() + s.size();
  const char* const at = text::find_json_string_special(s.data(), end);
  if (at != end) return append_escaped(out, s.data(), at, end);
  // Nothing to escape, as in most texts: one copy between the quotes. (An
  // empty view may have no address, and memcpy must not be given none.)
  append_with(out, s.size() + 2, [&](char* p) {
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
  });
}

void Writer::newline() {
  out_ += '\n';
  out_.append(depth_ * 2, ' ');
}

void Writer::prefix() {
  // The separator was already written ahead of the key, so its value gets none, and the flag is
  // cleared for the next item.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (has_items_) out_ += ',';
  if (pretty_) newline();
  has_items_ = true;
}

void Writer::open(char c) {
  // Must run before depth_ grows: the comma and indent belong to the enclosing container.
  prefix();
  out_ += c;
  ++depth_;
  has_items_ = false;
}

void Writer::close(char c) {
  --depth_;
  // depth_ is already lowered, so the bracket lines up with the line that opened it; an empty
  // container stays on one line as [] or {}.
  if (pretty_ && has_items_) newline();
  out_ += c;
  // The closed container is itself an item of its parent, so one flag serves nested levels without
  // a stack.
  has_items_ = true;
}

void Writer::key(std::string_view k) {
  prefix();
  // Set after prefix, which would otherwise take the key for a value and leave out its comma.
  after_key_ = true;
  const char* const end = k.data() + k.size();
  const char* const at = text::find_json_string_special(k.data(), end);
  if (at != end) {
    append_escaped(out_, k.data(), at, end);
    out_ += pretty_ ? ": " : ":";
    return;
  }
  // The quoted key and its colon in one copy.
  append_with(out_, k.size() + (pretty_ ? 4 : 3), [&](char* p) {
    p[0] = '"';
    if (!k.empty()) std::memcpy(p + 1, k.data(), k.size());
    p[k.size() + 1] = '"';
    p[k.size() + 2] = ':';
    if (pretty_) p[k.size() + 3] = ' ';
  });
}

void Writer::u64(std::uint64_t v) {
  prefix();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
  prefix();
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double v) {
  prefix();
  // JSON has no NaN or infinity, and format_float_into would spell them out as bare words.
  if (!std::isfinite(v))
    out_ += "null";
  else
    append_float(out_, v);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); break;
    case Value::Type::Bool: boolean(v.as_bool()); break;
    case Value::Type::U64: u64(v.as_u64()); break;
    case Value::Type::I64: i64(v.as_i64()); break;
    case Value::Type::F64: f64(v.as_f64()); break;
    case Value::Type::String: string(v.as_string()); break;
    case Value::Type::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Type::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string to_string(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

}  // namespace cloud::json
