// The codecs of text, booleans, numbers, values, the unit, optionals, lists,
// name and value pairs and maps, and the helpers other codecs are built on.
// Included through foundation/json/record.h.
#pragma once

#include "foundation/json/record/table.h"

namespace cloud::json {

// ---- helpers for codecs --------------------------------------------------

// A value error raised once the value was read: positioned after it when
// reading text, without a position when reading a tree.
template <class Src>
bool fail_value(Src& s, std::string message) {
  if constexpr (Src::kText)
    return s.fail_consumed(std::move(message));
  else
    return s.fail_bare(std::move(message));
}

// The number is left unconverted in n, and n.kind tells the calling codec which of u, i or f holds
// it. The text `expected` is used only when the input is no number at all; range errors are the
// caller's to raise.
template <class Src>
bool read_number(Src& s, Number& n, std::string_view expected) {
  if constexpr (Src::kText) {
    int c = s.peek();
    // One peeked character decides: a minus or a digit goes to the number parser, and anything
    // else is a type error with nothing consumed here.
    if (c == '-' || (c >= '0' && c <= '9')) return s.number(n);
    return s.invalid_type(expected);
  } else {
    switch (s.cur->type()) {
      case Value::Type::U64: n.kind = Number::Kind::U64; n.u = s.cur->as_u64(); return true;
      case Value::Type::I64: n.kind = Number::Kind::I64; n.i = s.cur->as_i64(); return true;
      case Value::Type::F64: n.kind = Number::Kind::F64; n.f = s.cur->as_f64(); return true;
      default: return s.invalid_type(expected);
    }
  }
}

// In text the opening quote is consumed here, and string_into then reads the rest. The string is
// cleared first, so a reused `out` carries nothing over from an earlier read.
template <class Src>
bool read_string(Src& s, std::string& out, std::string_view expected = "a string") {
  if constexpr (Src::kText) {
    if (s.peek() != '"') return s.invalid_type(expected);
    s.bump();
    out.clear();
    return s.string_into(out);
  } else {
    if (!s.cur->is_string()) return s.invalid_type(expected);
    out = s.cur->as_string();
    return true;
  }
}

// ---- primitive codecs ----------------------------------------------------

template <>
struct Codec<std::string> {
  template <class Src>
  static bool read(Src& s, std::string& v) {
    return read_string(s, v);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  template <class Src>
  static bool read(Src& s, bool& v) {
    if constexpr (Src::kText) {
      // The first letter tells the two literals apart, is consumed by bump, and literal then
      // checks what must follow. The flag is set before that check, so after a failure v may
      // already have changed.
      int c = s.peek();
      if (c == 't') {
        s.bump();
        v = true;
        return s.literal("rue");
      }
      if (c == 'f') {
        s.bump();
        v = false;
        return s.literal("alse");
      }
      return s.invalid_type("a boolean");
    } else {
      if (!s.cur->is_bool()) return s.invalid_type("a boolean");
      v = s.cur->as_bool();
      return true;
    }
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Picks the name used in error messages from width and sign: a signed type of two bytes gives
// "i16", an unsigned one of one byte gives "u8". A width other than 1, 2 or 4 is named as 64 bits.
template <class I>
consteval std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Covers the integral types other than bool, which has its own codec above; without the exclusion
// both specializations would be in play for bool.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view name = integer_name<I>();

  template <class Src>
  static bool read(Src& s, I& v) {
    Number n;
    if (!read_number(s, n, name)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        // The limit is widened to 64 bits rather than the number narrowed, so nothing is cut off
        // before the test. For an unsigned type of one byte, 255 passes and 300 fails as "invalid
        // value", with "u8" as the expected type.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          v = static_cast<I>(n.u);
          return true;
        }
        return fail_value(s, "invalid value: " + describe_u64(n.u) + ", expected " +
                                 std::string(name));
      case Number::Kind::I64:
        // Only the lower limit is tested, so this relies on kind I64 standing for negative numbers
        // and the others arriving as U64. For a signed type of one byte, -128 passes and -129
        // fails. An unsigned type refuses this kind outright.
        if constexpr (std::is_signed_v<I>) {
          if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            v = static_cast<I>(n.i);
            return true;
          }
        }
        return fail_value(s, "invalid value: " + describe_i64(n.i) + ", expected " +
                                 std::string(name));
      // A number of kind F64 is refused whatever its value: one holding 3.0 is a type error and is
      // not turned into 3.
      case Number::Kind::F64: break;
    }
    return fail_value(s, "invalid type: " + describe_f64(n.f) + ", expected " + std::string(name));
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.i64(v);
    else
      w.u64(v);
  }
};

template <>
struct Codec<double> {
  template <class Src>
  static bool read(Src& s, double& v) {
    Number n;
    if (!read_number(s, n, "f64")) return false;
    // All three kinds are accepted, but integers beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    v = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
        : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                      : n.f;
    return true;
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<Value> {
  template <class Src>
  static bool read(Src& s, Value& v) {
    if constexpr (Src::kText) {
      return s.value_tree(v);
    } else {
      v = *s.cur;
      return true;
    }
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <>
struct Codec<SortedValue> {
  template <class Src>
  static bool read(Src& s, SortedValue& v) {
    if constexpr (Src::kText) {
      return s.value_tree(v, ObjectOrder::Sorted);
    } else {
      // The order of a tree's objects was settled when it was built, so the copy is sorted
      // afterwards; the text branch asks for sorted objects while parsing instead.
      v = SortedValue(*s.cur);
      sort_objects(v);
      return true;
    }
  }
  static void write(Writer& w, const SortedValue& v) { w.value(v); }
};

// The unit value: null only.
template <>
struct Codec<std::monostate> {
  template <class Src>
  static bool read(Src& s, std::monostate&) {
    if constexpr (Src::kText) {
      if (s.peek() != 'n') return s.invalid_type("unit");
      s.bump();
      return s.literal("ull");
    } else {
      return s.cur->is_null() || s.invalid_type("unit");
    }
  }
  static void write(Writer& w, std::monostate) { w.null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static bool read(Src& s, std::optional<T>& v) {
    bool null;
    if constexpr (Src::kText) {
      // In JSON only null starts with n, so one peeked character is enough to choose, and other
      // input is left untouched for the codec of T.
      null = s.peek() == 'n';
      if (null) {
        s.bump();
        if (!s.literal("ull")) return false;
      }
    } else {
      null = s.cur->is_null();
    }
    // For an optional of an optional int, null leaves the outer level set and the inner one empty,
    // while 5 sets both. A key that is absent never gets here, so the outer level stays as it was.
    if (null) {
      // The outer level of a tri-state keeps "null" apart from "absent".
      if constexpr (detail::is_optional_v<T>)
        v.emplace();
      else
        v.reset();
      return true;
    }
    // The value is read into a freshly built T, so nothing of an earlier value shows through. If
    // the read fails, v stays engaged with whatever was read so far.
    v.emplace();
    return Codec<T>::read(s, *v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class Src>
  static bool read(Src& s, std::vector<T>& v) {
    v.clear();
    if constexpr (Src::kText) {
      if (s.peek() != '[') return s.invalid_type("a sequence");
      // A successful enter must be matched by one leave, which is why the loop below breaks out on
      // errors instead of returning.
      if (!s.enter()) return false;
      bool first = true;
      bool ok = true;
      for (;;) {
        // A positive result means an element follows, zero the end of the list and a negative one
        // an error. The same `first` is handed to each call of the loop.
        int r = s.next_element(first);
        if (r <= 0) {
          ok = r == 0;
          break;
        }
        if (!Codec<T>::read(s, v.emplace_back())) {
          // Segments are added while the calls unwind, so the trail runs from the innermost to the
          // outermost: a bad value at index 1 of the list at index 0 adds 1, then 0.
          s.trail.push_back(PathSegment::of_index(v.size() - 1));
          ok = false;
          break;
        }
      }
      s.leave();
      if (!ok) {
        // The error is already recorded, so the result of closing the array is ignored and false
        // is returned in either case.
        s.end_array(true);
        s.fix_position();
        return false;
      }
      return s.end_array();
    } else {
      if (!s.cur->is_array()) return s.invalid_type("a sequence");
      // The cursor is moved to each element in turn, so the list's own node is kept here and put
      // back after the last one.
      const Value* self = s.cur;
      const auto& arr = self->as_array();
      v.reserve(arr.size());
      for (std::size_t i = 0; i < arr.size(); ++i) {
        s.cur = &arr[i];
        if (!Codec<T>::read(s, v.emplace_back())) {
          s.trail.push_back(PathSegment::of_index(i));
          return false;
        }
      }
      s.cur = self;
      return true;
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A name and value pair, given as an array of exactly two strings.
template <>
struct Codec<std::pair<std::string, std::string>> {
  template <class Src>
  static bool read(Src& s, std::pair<std::string, std::string>& v) {
    std::vector<std::string> parts;
    // Going through the list codec gives a bad element its index in the trail. The length is
    // checked once the whole list was read, so one string and three strings both fail here.
    if (!Codec<std::vector<std::string>>::read(s, parts)) return false;
    if (parts.size() != 2)
      return fail_value(s, detail::invalid_length(parts.size(), "a tuple of size 2"));
    v = {std::move(parts[0]), std::move(parts[1])};
    return true;
  }
  static void write(Writer& w, const std::pair<std::string, std::string>& v) {
    w.begin_array();
    w.string(v.first);
    w.string(v.second);
    w.end_array();
  }
};

// A map keyed by text; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  template <class Src>
  static bool read(Src& s, std::map<std::string, T>& v) {
    v.clear();
    if constexpr (Src::kText) {
      if (s.peek() != '{') return s.invalid_type("a map");
      if (!s.enter()) return false;
      bool first = true;
      bool ok = true;
      std::string scratch;
      std::string_view key;
      for (;;) {
        int r = s.next_key(first, key, scratch);
        if (r <= 0) {
          ok = r == 0;
          break;
        }
        // The key gets a string of its own because it is needed after the view was handed out: for
        // the slot, and for the trail once the value has been read.
        std::string k(key);
        if (!s.colon()) {
          ok = false;
          break;
        }
        T& slot = v[k];
        // A repeated key finds the slot already filled. A record codec sets only the fields it
        // meets, so without this reset the values of both occurrences would be merged instead of
        // the last one replacing the first.
        slot = T{};
        if (!Codec<T>::read(s, slot)) {
          s.trail.push_back(PathSegment::of_key(k));
          ok = false;
          break;
        }
      }
      s.leave();
      if (!ok) {
        s.end_object(true);
        s.fix_position();
        return false;
      }
      return s.end_object();
    } else {
      if (!s.cur->is_object()) return s.invalid_type("a map");
      const Value* self = s.cur;
      for (const auto& [k, e] : self->as_object()) {
        s.cur = &e;
        T& slot = v[k];
        slot = T{};
        if (!Codec<T>::read(s, slot)) {
          s.trail.push_back(PathSegment::of_key(k));
          return false;
        }
      }
      // Put back only on success; after a failure the cursor stays on the entry that failed.
      s.cur = self;
      return true;
    }
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    // Entries come out in the map's key order, not in the order they were read.
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

}  // namespace cloud::json
