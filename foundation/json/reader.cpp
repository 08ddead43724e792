/*
 * Reads JSON text with one forward cursor, p_, and stores a failure in err. The container steps
 * key_start and next_element answer 1 for another item, 0 with the closing bracket still unread,
 * and -1 after a failure; the caller then consumes the bracket itself. value_tree builds a Value
 * from these steps and skip_value checks the same grammar without keeping anything, both pairing
 * enter with leave for each container they finish. parse and validate run one of the two and then
 * end, so that text after the value is refused.
 */
#include "foundation/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/codec/hex.h"
#include "foundation/json/writer.h"
#include "foundation/text/byte_scan.h"
#include "foundation/text/utf8.h"

namespace cloud::json {

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate, which escape ensures. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Keeps the kind that the number was read as, so 5 stays unsigned, -5 signed and 5.0 floating
// point.
Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return Value(n.u);
    case Number::Kind::I64: return Value(n.i);
    case Number::Kind::F64: break;
  }
  return Value(n.f);
}

}  // namespace

// ---- descriptions --------------------------------------------------------

std::string describe_u64(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_i64(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_f64(double v) { return "floating point `" + format_float(v) + "`"; }

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return describe_u64(n.u);
    case Number::Kind::I64: return describe_i64(n.i);
    case Number::Kind::F64: break;
  }
  return describe_f64(n.f);
}

// Returns a view into the argument, which must outlive it.
std::string_view quoted_input(std::string_view s) {
  if (s.size() <= kQuotedInputLimit) return s;
  // s[cut] is the first byte left out, and exists because s is longer than the limit. If a
  // three-byte character starts one byte before the limit, cut moves back to its lead byte and the
  // whole character goes.
  std::size_t cut = kQuotedInputLimit;
  // Back off continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string backticked_input(std::string_view s) {
  std::string_view kept = quoted_input(s);
  std::string out;
  // Room for two backticks and the three dots.
  out.reserve(kept.size() + 5);
  out += '`';
  out += kept;
  out += '`';
  if (kept.size() < s.size()) out += "...";
  return out;
}

std::string describe_string(std::string_view whole) {
  static constexpr char hex[] = "0123456789abcdef";
  // Whole characters only are kept, so no escape below is ever cut.
  std::string_view s = quoted_input(whole);
  std::string out = "string \"";
  auto unicode = [&](std::uint32_t cp) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      unsigned d = (cp >> shift) & 15;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    out += '}';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      unicode(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 control characters (U+0080..U+009F).
      unicode((static_cast<unsigned char>(s[i + 1]) & 0x3F) | 0x80);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  // The dots stand outside the quotes, so they cannot be taken for part of the string.
  if (s.size() < whole.size()) out += "...";
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::U64: return describe_u64(v.as_u64());
    case Value::Type::I64: return describe_i64(v.as_i64());
    case Value::Type::F64: return describe_f64(v.as_f64());
    case Value::Type::String: return describe_string(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "null";
}

// ---- errors and positions ------------------------------------------------

Error TextReader::position_error(std::string message, std::size_t index) const {
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  for (std::size_t k = 0; k < index; ++k)
    if (begin_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  return Error{std::move(message), line, index - start_of_line};
}

// For a byte seen but not yet consumed: adding one makes the column include it. At the end of the
// text there is no such byte, hence the cap at the length.
bool TextReader::fail_peek(std::string message) {
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  err = position_error(std::move(message), std::min(len, offset() + 1));
  return false;
}

// For a failure whose last byte lies behind the cursor already, so the offset itself is the
// position.
bool TextReader::fail_consumed(std::string message) {
  err = position_error(std::move(message), offset());
  return false;
}

void TextReader::fix_position() {
  // Leaves an error that already has a line alone; one without gets the cursor's current position,
  // so call this before the cursor moves on.
  if (err.line == 0) err = position_error(std::move(err.message), offset());
}

// ---- scalars -------------------------------------------------------------

bool TextReader::literal(std::string_view rest) {
  // The caller has consumed the first letter, so rest is "ull" for null. What follows the word is
  // not looked at here; in "nullx" the x is caught by the next step.
  for (char expected : rest) {
    if (p_ == end_) return fail_consumed("EOF while parsing a value");
    if (*p_++ != expected) return fail_consumed("expected ident");
  }
  return true;
}

bool TextReader::number(Number& out) {
  // p_ must stand on a byte of the text, as it is read at once. start keeps the sign for the
  // conversion to double further down.
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return fail_consumed("invalid number");
  }
  std::uint64_t sig = 0;
  bool overflow = false;
  long int_digits = 0;  // significant digits before the point
  char c = *p_;
  if (c == '0') {
    ++p_;
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" does not.
    if (p_ != end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    // Nineteen digits cannot overflow 64 bits, so they need no check each.
    const char* const digits = p_;
    const char* const unchecked_end = end_ - p_ > 19 ? p_ + 19 : end_;
    while (p_ != unchecked_end && is_digit(*p_)) sig = sig * 10 + static_cast<unsigned>(*p_++ - '0');
    while (p_ != end_ && is_digit(*p_)) {
      // Tests before multiplying. With 1844674407370955161 read, a next digit of 5 gives exactly
      // UINT64_MAX and is accepted, while 6 sets overflow. Later digits are still stepped over so
      // that p_ reaches the end of the number.
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (!overflow && (sig > (UINT64_MAX - d) / 10))
        overflow = true;
      else if (!overflow)
        sig = sig * 10 + d;
      ++p_;
    }
    int_digits = p_ - digits;
  } else {
    ++p_;
    return fail_consumed("invalid number");
  }
  // An integer too large for 64 bits is not an error; it is converted as a double.
  bool is_float = overflow;
  long leading_fraction_zeros = 0;
  long exp10 = 0;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peek("invalid number");
    bool nonzero = false;
    while (p_ != end_ && is_digit(*p_)) {
      if (*p_ != '0') nonzero = true;
      if (!nonzero) ++leading_fraction_zeros;
      ++p_;
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool exp_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ == end_) return fail_consumed("EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail_consumed("invalid number");
    }
    while (p_ != end_ && is_digit(*p_)) {
      if (exp10 < 1000000000) exp10 = exp10 * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exp10 = -exp10;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = sig;
    } else if (sig == 0) {
      out.kind = Number::Kind::F64;  // "-0" is a float
      // An integer has no negative zero, so a double keeps the sign.
      out.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
      // The bound includes 2^63 itself because the smallest signed value is -2^63. Anything beyond
      // falls through to a double.
      out.kind = Number::Kind::I64;
      // The unsigned subtraction wraps to the two's complement pattern: 5 becomes 2^64 - 5, which
      // the cast reads as -5.
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      out.kind = Number::Kind::F64;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }
  double d = 0;
  auto res = std::from_chars(start, p_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars gives the same code for too large and too small, so the decimal magnitude tells
    // them apart. 1e400 yields 1 + 400 and fails; 1e-400 yields 1 - 400 and becomes a zero with
    // the number's sign.
    long magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exp10;
    if (magnitude > 0) return fail_consumed("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return true;
}

bool TextReader::hex4(unsigned& out) {
  if (end_ - p_ < 4) {
    // Moves to the end first, so that the error points there and not at the start of the short
    // escape.
    p_ = end_;
    return fail_consumed("EOF while parsing a string");
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = codec::hex_digit_value(static_cast<unsigned char>(*p_++));
    if (v < 0) return fail_consumed("invalid escape");
    n = n * 16 + static_cast<unsigned>(v);
  }
  out = n;
  return true;
}

bool TextReader::escape(std::string* out) {
  // The backslash is already consumed. A null out checks the escape without storing it, which is
  // how skip_value uses it.
  if (p_ == end_) return fail_consumed("EOF while parsing a string");
  char c = *p_++;
  char simple;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': {
      unsigned n;
      if (!hex4(n)) return false;
      std::uint32_t cp = n;
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        if (p_ == end_) return fail_consumed("EOF while parsing a string");
        if (*p_++ != '\\') return fail_consumed("unexpected end of hex escape");
        if (p_ == end_) return fail_consumed("EOF while parsing a string");
        if (*p_++ != 'u') return fail_consumed("unexpected end of hex escape");
        unsigned n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
      }
      if (out) put_utf8(*out, cp);
      return true;
    }
    default: return fail_consumed("invalid escape");
  }
  if (out) *out += simple;
  return true;
}

void TextReader::reserve_decoded(std::string& dst, const char* start) const {
  // No escape decodes to more bytes than it is written with, so the written
  // length up to the closing quote bounds the decoded text: sized once, it is
  // never outgrown, which would leave the old block, and any secret in it, to
  // the allocator unwiped. The closing quote is the first one after an even
  // run of backslashes; a string that fails before it needs less room.
  const char* q = p_;
  for (;;) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
    if (q == nullptr) {
      q = end_;
      break;
    }
    const char* b = q;
    while (*(b - 1) == '\\') --b;  // p_ is the string's first backslash
    // Backslashes pair up from the left, so an odd run escapes the quote and an even one, zero
    // included, leaves it as the closing quote. In a\"b\\" the first quote has one before it and
    // the last has two, so the string ends at the last.
    if ((q - b) % 2 == 0) break;
    ++q;
  }
  // Measured from start, not p_, because the caller still has to append the plain text before the
  // first backslash.
  const std::size_t need = dst.size() + static_cast<std::size_t>(q - start);
  if (need > dst.capacity()) dst.reserve(need);
}

bool TextReader::scan_string(std::string* out, std::string_view* view, std::string* scratch) {
  // Expects the opening quote to be consumed. With view set the result refers to the input or to
  // scratch, with out set it is appended there, and with neither the string is only checked.
  const char* seg = p_;
  const char* const stop = text::find_json_string_stop(p_, end_);
  if (stop != end_ && *stop == '"') {
    // Neither an escape nor a byte above ASCII, as in most strings: one scan.
    if (view)
      *view = std::string_view(seg, static_cast<std::size_t>(stop - seg));
    else if (out)
      out->append(seg, stop);
    p_ = stop + 1;
    return true;
  }
  bool copied = false;  // the decoded text has its room (view mode: it is in scratch)
  bool bad_utf8 = false;
  if (view) scratch->clear();
  for (p_ = stop;; p_ = text::find_json_string_stop(p_, end_)) {
    if (p_ == end_) return fail_consumed("EOF while parsing a string");
    char c = *p_;
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Checked where it stands, so an ASCII string takes one pass.
      const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
      std::size_t n = 0;
      if (text::decode_utf8(rest, n)) {
        p_ += n;
      } else {
        // Only noted here, so an unterminated string or a bad escape further on is the error
        // reported.
        bad_utf8 = true;
        ++p_;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      std::string* dst = out;
      if (view) {
        // Nothing is copied in view mode until the first backslash, so a string with accents but
        // no escapes is still returned as a piece of the input.
        if (c == '\\' || copied) {
          if (!copied) reserve_decoded(*scratch, seg);
          scratch->append(seg, p_);
          copied = true;
          dst = scratch;
        }
      } else if (out) {
        if (c == '\\' && !copied) {
          reserve_decoded(*out, seg);
          copied = true;
        }
        out->append(seg, p_);
      }
      ++p_;
      if (c == '"') {
        // Invalid UTF-8 is reported once the string is complete.
        if (bad_utf8) return fail_consumed("invalid unicode code point");
        if (view)
          *view = copied ? std::string_view(*scratch)
                         : std::string_view(seg, static_cast<std::size_t>(p_ - 1 - seg));
        return true;
      }
      // The plain run before the backslash is in dst by now, so the decoded character lands in
      // order. For a\nb, "a" is appended at the backslash, the newline here, and "b" at the
      // closing quote.
      if (!escape(dst)) return false;
      seg = p_;
      continue;
    }
    // Consumed first so that the reported column is that of the control character.
    ++p_;
    return fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// The view lasts until scratch is changed or the input goes away; copy it before reusing scratch
// for another string.
bool TextReader::string(std::string_view& out, std::string& scratch) {
  return scan_string(nullptr, &out, &scratch);
}

// Appends to out, so pass an empty string to get the text alone.
bool TextReader::string_into(std::string& out) { return scan_string(&out, nullptr, nullptr); }

// Scalars are consumed in order to be described, while a list or object is named from its opening
// bracket and left unread. Malformed input fails with its own syntax error.
bool TextReader::describe_next(std::string& found) {
  int c = peek();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      bump();
      if (!literal("ull")) return false;
      found = "null";
      return true;
    case 't':
      bump();
      if (!literal("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      bump();
      if (!literal("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      bump();
      std::string scratch;
      std::string_view s;
      if (!string(s, scratch)) return false;
      found = describe_string(s);
      return true;
    }
    case '[': found = "sequence"; return true;
    case '{': found = "map"; return true;
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!number(n)) return false;
    found = describe(n);
    return true;
  }
  return fail_peek("expected value");
}

bool TextReader::invalid_type(std::string_view expected) {
  std::string found;
  // A syntax error in the value takes precedence over the type mismatch. The result is false on
  // both paths.
  if (!describe_next(found)) return false;
  return fail_peek("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- containers ----------------------------------------------------------

int TextReader::key_start(bool& first) {
  // Set first to true after the opening brace; it is cleared here, and from then on a comma is
  // required. On 1 the key's opening quote is consumed, so a string scan must follow.
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (c < 0) {
    fail_peek("EOF while parsing an object");
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
    return -1;
  }
  if (c == '"') {
    bump();
    return 1;
  }
  // A closing brace can reach this point only after a comma, since one without was answered at the
  // top. An object that opens with a comma ends in the last branch.
  if (c == '}')
    fail_peek("trailing comma");
  else if (c < 0)
    fail_peek("EOF while parsing a value");
  else
    fail_peek("key must be a string");
  return -1;
}

int TextReader::next_key(bool& first, std::string_view& key, std::string& scratch) {
  int r = key_start(first);
  if (r <= 0) return r;
  // The colon is left for the caller, which must call colon before it reads the value.
  return string(key, scratch) ? 1 : -1;
}

bool TextReader::colon() {
  int c = peek();
  if (c == ':') {
    bump();
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

int TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return 0;
  // A comma right after the opening bracket is not caught here: the step answers 1 and reading the
  // value then fails with "expected value".
  if (c == ',' && !first) {
    bump();
    c = peek();
  } else if (c < 0) {
    fail_peek("EOF while parsing a list");
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `]`");
    return -1;
  }
  if (c == ']') {
    fail_peek("trailing comma");
    return -1;
  }
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return -1;
  }
  return 1;
}

bool TextReader::end_object(bool quiet) {
  int c = peek();
  if (c == '}') {
    bump();
    return true;
  }
  // A quiet call leaves err alone, so a failure stored earlier is not overwritten.
  if (quiet) return false;
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool TextReader::end_array(bool quiet) {
  int c = peek();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    // The comma is consumed, also in a quiet call, to see what follows: "]" means a trailing
    // comma, anything else more elements than the caller took.
    bump();
    int d = peek();
    if (quiet) return false;
    return fail_peek(d == ']' ? "trailing comma" : "trailing characters");
  }
  if (quiet) return false;
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool TextReader::end() {
  if (peek() >= 0) return fail_peek("trailing characters");
  return true;
}

// Both walks below keep their own stack so that hostile nesting cannot
// exhaust the call stack; the depth limit bounds them anyway.
bool TextReader::skip_value() {
  // One flag per open container, true for an object. enter must refuse nesting beyond kDepthLimit
  // before the flag is stored, or the write would leave the array.
  bool in_object[kDepthLimit];
  int depth = 0;
  bool first = false;
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek("EOF while parsing a value");
      case 'n':
        bump();
        if (!literal("ull")) return false;
        break;
      case 't':
        bump();
        if (!literal("rue")) return false;
        break;
      case 'f':
        bump();
        if (!literal("alse")) return false;
        break;
      case '"':
        bump();
        if (!scan_string(nullptr, nullptr, nullptr)) return false;
        break;
      case '[':
      case '{':
        if (!enter()) return false;
        in_object[depth++] = c == '{';
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!number(n)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // Directly after an opening bracket the next item needs no comma; after a scalar it does.
    first = opened;
    // Closes containers until another value is due. In [[1],2], after the 1, the inner list is
    // closed, then the outer one takes the comma and breaks out to read the 2.
    for (;;) {
      if (depth == 0) return true;
      int r;
      if (in_object[depth - 1]) {
        r = key_start(first);
        // The key's quote was consumed by key_start; the key is checked but not kept.
        if (r > 0 && (!scan_string(nullptr, nullptr, nullptr) || !colon())) return false;
      } else {
        r = next_element(first);
      }
      if (r < 0) return false;
      if (r > 0) break;
      bump();
      leave();
      --depth;
      first = false;
    }
  }
}

bool TextReader::value_tree(Value& out, ObjectOrder order) {
  // These pointers stay good because a container grows only while it is on top of the stack, and
  // by then its earlier children are finished and no longer pointed to.
  std::vector<Value*> stack;
  Value* target = &out;
  std::string scratch;
  bool first = false;
  // A failure names the keys and positions of the open containers; a value
  // that failed also names its own place in the innermost one.
  const auto located = [&](bool in_value) {
    // Collects the trail from the innermost container outwards. For {"a":[1,x the list already has
    // a slot for x, so its index 1 is pushed first and then the key a.
    for (std::size_t i = stack.size(); i-- > 0;) {
      if (i + 1 == stack.size() && !in_value) continue;
      const Value& container = *stack[i];
      if (container.is_object())
        trail.push_back(PathSegment::of_key(container.as_object().entries().back().first));
      else
        trail.push_back(PathSegment::of_index(container.as_array().size() - 1));
    }
    return false;
  };
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1: fail_peek("EOF while parsing a value"); return located(true);
      case 'n':
        bump();
        if (!literal("ull")) return located(true);
        *target = Value();
        break;
      case 't':
        bump();
        if (!literal("rue")) return located(true);
        *target = Value(true);
        break;
      case 'f':
        bump();
        if (!literal("alse")) return located(true);
        *target = Value(false);
        break;
      case '"': {
        bump();
        // A fresh string for each value, because its storage is moved into the tree.
        std::string s;
        if (!string_into(s)) return located(true);
        *target = Value(std::move(s));
        break;
      }
      case '[':
        if (!enter()) return located(true);
        *target = Value(Value::Array());
        // Pushed only after target holds the new container, as the loop below asks the top of the
        // stack for its type.
        stack.push_back(target);
        opened = true;
        break;
      case '{':
        if (!enter()) return located(true);
        *target = Value(Object(order));
        stack.push_back(target);
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!number(n)) return located(true);
          *target = number_value(n);
          break;
        }
        fail_peek("expected value");
        return located(true);
    }
    first = opened;
    for (;;) {
      if (stack.empty()) return true;
      Value* container = stack.back();
      if (container->is_object()) {
        std::string_view key;
        int r = next_key(first, key, scratch);
        // A failure between items belongs to the container itself, so its last finished entry is
        // kept out of the trail.
        if (r < 0) return located(false);
        if (r > 0) {
          // key may refer to scratch, which the next key overwrites, so the tree needs its own
          // copy.
          std::string k(key);
          if (!colon()) return located(false);
          // The entry is added before its value is read, which lets a failure inside the value
          // name this key.
          target = &container->as_object().append(std::move(k));
          break;
        }
        // Comes once the closing brace is in sight, when no more entries will be appended to this
        // object.
        container->as_object().finish();
      } else {
        int r = next_element(first);
        if (r < 0) return located(false);
        if (r > 0) {
          target = &container->as_array().emplace_back();
          break;
        }
      }
      bump();
      leave();
      stack.pop_back();
      first = false;
    }
  }
}

Result<Value> parse(std::string_view text, ObjectOrder order) {
  TextReader r(text);
  Value v;
  // end runs only if the value was read, so err holds the first failure. The trail stays behind in
  // the reader; the caller receives message and position.
  if (!r.value_tree(v, order) || !r.end()) return std::unexpected(std::move(r.err));
  return v;
}

Result<void> validate(std::string_view text) {
  TextReader r(text);
  // Shares the string and number scanners with parse, so bad UTF-8 and numbers such as 1e400 are
  // refused here too.
  if (!r.skip_value() || !r.end()) return std::unexpected(std::move(r.err));
  return {};
}

}  // namespace cloud::json
