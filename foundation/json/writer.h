#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json/value.h"

namespace cloud::json {

// Shortest round-trip digits: 1.0 -> "1.0", 1e16 -> "1e16", 1.5e-7 -> "1.5e-7".
// Non-finite values give "NaN", "inf" or "-inf" (writers emit null for them).
void append_float(std::string& out, double d);
// The same text into `buf`, which has room for kMaxFloatChars; returns its length.
inline constexpr std::size_t kMaxFloatChars = 32;
std::size_t format_float_into(char* buf, double d);
std::string format_float(double d);

// A JSON string literal: \" \\ \b \f \n \r \t, other control bytes as
// \u00xx, every other byte raw.
void append_quoted(std::string& out, std::string_view s);

// Streaming writer: records emit their keys in field order without a tree.
// Compact by default; `pretty` indents by two spaces.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null() { prefix(); out_ += "null"; }
  void boolean(bool b) { prefix(); out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s) { prefix(); append_quoted(out_, s); }
  void string_or_null(const std::optional<std::string>& s) {
    if (s)
      string(*s);
    else
      null();
  }
  void value(const Value& v);
  // Text that is already JSON.
  void raw(std::string_view json) { prefix(); out_ += json; }

  std::string& out() { return out_; }

 private:
  void prefix();
  void open(char c);
  void close(char c);
  void newline();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  bool has_items_ = false;
  std::size_t depth_ = 0;
};

std::string to_string(const Value& v);
std::string to_string_pretty(const Value& v);

}  // namespace cloud::json
