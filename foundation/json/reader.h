#pragma once

// The two sources that typed records read from: JSON text (TextReader) and an
// already parsed value tree (ValueReader). Both report failure by returning
// false and keeping the error, with the path of the failing value, inside.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/error.h"
#include "foundation/json/value.h"

namespace cloud::json {

inline constexpr int kDepthLimit = 128;

struct Number {
  enum class Kind : unsigned char { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Error texts quote at most this many bytes of a text that came from outside
// (a string value, a key, a variant name): a bad 8 MiB body must not become an
// 8 MiB message. A longer text is cut on a character boundary and "..." follows.
inline constexpr std::size_t kQuotedInputLimit = 1024;
// The part of `s` an error text quotes: all of it up to the limit, else the
// longest prefix of at most the limit that ends on a UTF-8 character boundary.
std::string_view quoted_input(std::string_view s);
// `s` between backticks, cut as quoted_input says ("`a`", "`aaa`...").
std::string backticked_input(std::string_view s);

// Found-value descriptions used in "invalid type" and "invalid value" texts.
std::string describe(const Number& n);
std::string describe(const Value& v);
std::string describe_string(std::string_view s);  // string "..." with Debug-style escapes
std::string describe_u64(std::uint64_t v);        // integer `5`
std::string describe_i64(std::int64_t v);
std::string describe_f64(double v);                // floating point `300.0`

// Shared by both sources.
struct ReaderState {
  Error err;
  // The failing value's path, innermost segment first (filled while unwinding).
  std::vector<PathSegment> trail;

  Path path() const { return Path{{trail.rbegin(), trail.rend()}}; }
  bool fail_bare(std::string message) {
    err = Error{std::move(message), 0, 0};
    return false;
  }
};

class TextReader : public ReaderState {
 public:
  static constexpr bool kText = true;

  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; the next byte, or -1 at the end.
  int peek() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p_;
    }
    return -1;
  }
  void bump() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Errors at the byte being looked at, or just after the last consumed one.
  bool fail_peek(std::string message);
  bool fail_consumed(std::string message);
  // Gives an error that has no position yet the consumed position.
  void fix_position();

  // The remainder of a literal after its first byte was consumed.
  bool literal(std::string_view rest);
  // A number starting at the next byte ('-' or a digit).
  bool number(Number& out);
  // A string whose opening quote was consumed. The view points into the text
  // or, when the string has escapes, into `scratch`.
  bool string(std::string_view& out, std::string& scratch);
  bool string_into(std::string& out);  // appends the decoded string
  // Reads one value of any kind and throws it away, checking it.
  bool skip_value();
  // Reads one value into a tree.
  bool value_tree(Value& out, ObjectOrder order = ObjectOrder::Insertion);
  // The value at hand cannot start the wanted type: consumes it (a literal,
  // a number or a string) and fails with "invalid type: {}, expected {}".
  bool invalid_type(std::string_view expected);
  // Consumes the value at hand when it is a literal, a number or a string and
  // describes it ("string \"x\"", "sequence" for '[' without consuming).
  bool describe_next(std::string& found);

  // Depth check at an opening bracket, which it consumes.
  bool enter() {
    if (--remaining_depth_ == 0) {
      ++remaining_depth_;
      return fail_peek("recursion limit exceeded");
    }
    ++p_;
    return true;
  }
  void leave() { ++remaining_depth_; }

  // Object and list steps. next_key/next_element: 1 at an entry (the key is
  // read; for an element the value is next), 0 at the closing bracket (not
  // consumed), -1 on error.
  int next_key(bool& first, std::string_view& key, std::string& scratch);
  bool colon();
  int next_element(bool& first);
  // Consume the closing bracket; `quiet` leaves the error alone (used while
  // unwinding, only for its effect on the position).
  bool end_object(bool quiet = false);
  bool end_array(bool quiet = false);
  // The whole-text rule: nothing but white space may follow.
  bool end();

 private:
  Error position_error(std::string message, std::size_t index) const;
  bool escape(std::string* out);
  bool hex4(unsigned& out);
  bool scan_string(std::string* out, std::string_view* view, std::string* scratch);
  // At the string's first escape: room in `dst` for the whole string from
  // `start`, decoded.
  void reserve_decoded(std::string& dst, const char* start) const;
  int key_start(bool& first);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kDepthLimit;
};

class ValueReader : public ReaderState {
 public:
  static constexpr bool kText = false;

  explicit ValueReader(const Value& v) : cur(&v) {}

  bool invalid_type(std::string_view expected) {
    return fail_bare("invalid type: " + describe(*cur) + ", expected " + std::string(expected));
  }

  const Value* cur;  // the value to read next
};

// Parses a whole text (white space around one value only) into a tree.
Result<Value> parse(std::string_view text, ObjectOrder order = ObjectOrder::Insertion);
// Checks that a whole text is one well-formed JSON value.
Result<void> validate(std::string_view text);

}  // namespace cloud::json
