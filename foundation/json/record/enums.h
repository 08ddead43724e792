// String enums read and written through their name tables. Included through
// foundation/json/record.h.
#pragma once

#include "foundation/json/record/records.h"

namespace cloud::json {

// ---- string enums --------------------------------------------------------

namespace detail {

template <class E>
struct EnumNames {
  static constexpr std::size_t count = std::size(Enum<E>::values);
  // unknown_variant takes a pointer to consecutive string views, but the table holds pairs, so the
  // names are copied out once at compile time.
  static constexpr auto names = [] {
    std::array<std::string_view, count> a{};
    for (std::size_t i = 0; i < count; ++i) a[i] = Enum<E>::values[i].first;
    return a;
  }();
};

// Searches in table order, so the first of two equal names wins. On failure `out` keeps its old
// value.
template <class E, class Src>
bool enum_from_name(Src& s, std::string_view name, E& out) {
  for (const auto& [n, e] : Enum<E>::values)
    if (n == name) {
      out = e;
      return true;
    }
  return fail_value(s, unknown_variant(name, EnumNames<E>::names.data(), EnumNames<E>::count));
}

// An Enum<E> with `static constexpr bool unit_objects = true` also reads
// {"name": null}: one key naming the value, null as its value.
template <class E>
constexpr bool enum_unit_objects() {
  // A table without the member counts as false.
  if constexpr (requires { Enum<E>::unit_objects; })
    return Enum<E>::unit_objects;
  else
    return false;
}

// Takes one depth level in enter and gives it back before looking at `ok`, so failed reads restore
// the depth too.
template <class E>
bool read_enum_unit_object(TextReader& s, E& out) {
  if (!s.enter()) return false;
  bool ok = false;
  std::string scratch;
  std::string_view name;
  std::monostate unit;
  if (s.peek() != '"') {
    s.fail_peek("expected value");
  } else {
    s.bump();
    // The chain stops at the first failure, which keeps that error. `out` is already set when the
    // colon or the null fails, so its value means nothing after a false return.
    ok = s.string(name, scratch) && enum_from_name(s, name, out) && s.colon() &&
         Codec<std::monostate>::read(s, unit);
  }
  s.leave();
  if (!ok) return false;
  // Only the closing bracket may follow: in {"info": null, "error": null} the comma fails with
  // "expected value".
  int c = s.peek();
  if (c == '}') {
    s.bump();
    return true;
  }
  return s.fail_consumed(c < 0 ? "EOF while parsing an object" : "expected value");
}

template <class E>
bool read_enum(TextReader& s, E& out) {
  int c = s.peek();
  if constexpr (enum_unit_objects<E>()) {
    if (c == '{') return read_enum_unit_object(s, out);
  }
  if (c != '"') return c < 0 ? s.fail_peek("EOF while parsing a value") : s.fail_peek("expected value");
  // string() expects the opening quote to be consumed already. Until here it was only peeked at,
  // so that fail_peek could point at a wrong first byte.
  s.bump();
  std::string scratch;
  std::string_view name;
  if (!s.string(name, scratch)) return false;
  return enum_from_name(s, name, out);
}

template <class E>
bool read_enum(ValueReader& s, E& out) {
  if (!s.cur->is_string()) return s.invalid_type("string or map");
  return enum_from_name(s, s.cur->as_string(), out);
}

}  // namespace detail

}  // namespace cloud::json
