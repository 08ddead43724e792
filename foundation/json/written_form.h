// Whether a text is already exactly what the writer would make of the record
// it decodes to: compact, every field of the record's table in table order,
// strings escaped as the writer escapes them, numbers in the writer's form.
// Such a text can be handed on as it is instead of being read and written
// again. The scan allocates nothing; a "no" only means "decode and write".
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/json/record/table.h"
#include "foundation/json/value.h"
#include "foundation/json/writer.h"

namespace cloud::json {

// A record whose writer emits every field of its table, in table order, and
// leaves none out: only such records can be proven by their table. Set by
// the record's owner beside its writer.
template <class T>
inline constexpr bool kWrittenAsTable = false;

// The form of a type that is not a record, a scalar or a container (a
// wrapper with a codec of its own): specialised with a `scan(FormScan&)`.
template <class T>
struct WrittenForm;

class FormScan {
 public:
  explicit FormScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }
  // The exact bytes `s`.
  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
      return false;
    p_ += s.size();
    return true;
  }
  // A string literal escaped as the writer escapes, with valid UTF-8.
  bool string();
  bool boolean() { return literal("true") || literal("false"); }
  bool null() { return literal("null"); }
  // An integer in its shortest form that `I` holds.
  template <class I>
  bool integer();
  // A number the writer gives exactly as written for a double.
  bool float64();
  // A value the generic tree writes back unchanged: null, a boolean, a
  // string, an integer or a float in the writer's form. Objects and arrays
  // are not proven (the tree may reorder their keys).
  bool scalar_value();
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  // `"k":`, after a comma unless it is the first member.
  bool key(std::string_view k, bool first) {
    if (static_cast<std::size_t>(end_ - p_) < k.size() + 4 - first) return false;
    const char* p = p_;
    if (!first && *p++ != ',') return false;
    if (p[0] != '"' || std::memcmp(p + 1, k.data(), k.size()) != 0 || p[k.size() + 1] != '"' ||
        p[k.size() + 2] != ':')
      return false;
    p_ = p + k.size() + 3;
    return true;
  }

 private:
  struct Number {
    std::string_view text;  // empty: no number here
    bool integral = true;   // neither a fraction nor an exponent
  };
  // The span of a JSON number's grammar at p_.
  Number number_span() const;
  // `n`, the integer span at p_, in its shortest form that `I` holds.
  template <class I>
  bool integer_at(std::string_view n);

  const char* p_;
  const char* end_;
};

template <class I>
bool FormScan::integer() {
  const auto [n, integral] = number_span();
  return integral && integer_at<I>(n);
}

template <class I>
bool FormScan::integer_at(std::string_view n) {
  if (n.empty()) return false;
  if (n == "-0") return false;  // written back as 0
  const bool negative = n.front() == '-';
  // Up to 18 digits always fit 64 bits (the span has no leading zero).
  if (sizeof(I) == 8 && n.size() - negative <= 18 && (std::is_signed_v<I> || !negative)) {
    p_ += n.size();
    return true;
  }
  I v{};
  const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || ptr != n.data() + n.size()) return false;
  p_ += n.size();
  return true;
}

namespace detail {

template <class T>
concept IsVector = requires { typename T::value_type; } && std::same_as<T, std::vector<typename T::value_type>>;

template <class T>
bool scan_form(FormScan& s);

constexpr bool plain_key(std::string_view k) {
  for (char c : k)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Every field a member the writer never leaves out, under a key it writes
// without escapes.
template <class T>
constexpr bool table_fields_plain() {
  return std::apply(
      [](const auto&... f) {
        return ((requires { std::remove_cvref_t<decltype(f)>::member; } && !f.omit_absent && !f.omit_if &&
                 plain_key(f.key)) &&
                ...);
      },
      Record<T>::fields);
}

template <class F>
bool scan_field(FormScan& s, const F& f, bool first) {
  return s.key(f.key, first) && scan_form<typename F::Type>(s);
}

template <class T>
bool scan_form(FormScan& s) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s.string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.boolean();
  } else if constexpr (std::is_integral_v<T>) {
    return s.integer<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    return s.float64();
  } else if constexpr (std::is_same_v<T, Value>) {
    return s.scalar_value();
  } else if constexpr (is_optional_v<T>) {
    if (s.null()) return true;
    if constexpr (is_optional_v<typename T::value_type>) {
      return false;  // absent, null or a value: the writer's choice is not the table's
    } else {
      return scan_form<typename T::value_type>(s);
    }
  } else if constexpr (IsVector<T>) {
    if (!s.literal("[")) return false;
    if (s.literal("]")) return true;
    do {
      if (!scan_form<typename T::value_type>(s)) return false;
    } while (s.literal(","));
    return s.literal("]");
  } else if constexpr (requires(FormScan& f) { WrittenForm<T>::scan(f); }) {
    return WrittenForm<T>::scan(s);
  } else if constexpr (IsRecord<T>) {
    if constexpr (!kWrittenAsTable<T> || requires { &Record<T>::write; } || !table_fields_plain<T>()) {
      return false;  // a writer of its own, or fields it may leave out
    } else {
      if (!s.literal("{")) return false;
      const bool fields_ok = std::apply(
          [&s](const auto&... f) {
            bool first = true;
            return ((scan_field(s, f, std::exchange(first, false))) && ...);
          },
          Record<T>::fields);
      return fields_ok && s.literal("}");
    }
  } else {
    return false;
  }
}

}  // namespace detail

// The whole of `text` is the written form of a `T`.
template <class T>
bool in_written_form(std::string_view text) {
  FormScan s(text);
  return detail::scan_form<T>(s) && s.at_end();
}

}  // namespace cloud::json
