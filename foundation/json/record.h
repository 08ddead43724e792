#pragma once

// Typed reading and writing of records declared as a table.
//
// A record is a plain struct plus a specialisation of json::Record listing its
// fields in declared order. Absent fields that are not required keep the value
// the struct's own initialiser gives them.
//
//   struct NetworkConfig {
//     std::optional<std::vector<std::string>> allow_list;   // null reads as absent
//     bool block_network = false;                          // null is refused
//   };
//   struct Sandbox {
//     std::string sandbox_id;                              // required
//     std::optional<std::optional<NetworkConfig>> network; // absent / null / value
//     std::vector<std::string> tags;
//     json::Value created_at;                              // kept unchanged
//   };
//   template <> struct cloud::json::Record<NetworkConfig> {
//     static constexpr std::string_view name = "struct NetworkConfig";
//     static constexpr auto fields = std::tuple{
//         json::field<&NetworkConfig::allow_list>("allow_list"),
//         json::field<&NetworkConfig::block_network>("block_network").defaulted(),
//     };
//   };
//   template <> struct cloud::json::Record<Sandbox> {
//     static constexpr std::string_view name = "struct Sandbox";
//     static constexpr json::Unknown unknown = json::Unknown::Skip;   // or Refuse
//     static constexpr json::Form form = json::Form::ObjectOnly;      // or ObjectOrArray
//     static constexpr auto fields = std::tuple{
//         json::field<&Sandbox::sandbox_id>("sandbox_id").alias("id"),
//         json::field<&Sandbox::network>("network"),
//         json::field<&Sandbox::tags>("tags").defaulted(),
//         json::field<&Sandbox::created_at>("created_at").defaulted(),
//     };
//   };
//
//   json::Result<Sandbox> s = json::read<Sandbox>(text);     // whole-text rule
//   std::string out = json::to_string(*s);                    // keys in field order
//
// json::property<&getter, &setter>("key") stands for a member where a
// function has to run. Field options: .alias(key) (both keys together are a duplicate),
// .defaulted() (absent keeps the initial value), .required(),
// .omit_if_absent() (an empty optional is left out instead of written null;
// a tri-state optional<optional<T>> always leaves out an absent value),
// .omit_if_empty() (an empty string, list or map is left out),
// .omit_when(pred) (left out when `bool pred(const Type&)` holds).
// std::optional<T> fields are optional by default, everything else required.
// `static constexpr std::size_t positional_minimum = n;` makes the array form
// give at least its first n values, optional ones included.
// `static constexpr std::string_view surplus_expected = "...";` names what a
// parsed array with more values than fields was expected to hold.
// A Record<T> may also define `static void write(Writer&, const T&)` when its
// written form differs from "every field in order" (keys left out when empty).
//
// Tagged records are std::variant types of records, declared by
//   template <> struct cloud::json::Tagged<SdkOutput> {
//     static constexpr std::string_view name = "internally tagged enum SdkOutput";
//     static constexpr std::string_view tag = "type";
//     static constexpr std::array<std::string_view, 2> variants = {"watch", "call"};
//   };
// and string enums by
//   template <> struct cloud::json::Enum<Level> {
//     static constexpr std::pair<std::string_view, Level> values[] = {
//         {"info", Level::Info}, {"error", Level::Error}};
//   };
// Other value types get a Codec<T> specialisation with
//   template <class Src> static bool read(Src&, T&);  static void write(Writer&, const T&);
// built on read_string / read_number / fail_value below.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/json/error.h"
#include "foundation/json/reader.h"
#include "foundation/json/value.h"
#include "foundation/json/writer.h"

namespace cloud::json {

enum class Unknown : unsigned char { Skip, Refuse };
enum class Form : unsigned char { ObjectOrArray, ObjectOnly };
enum class Presence : unsigned char { Auto, Required, Default };

template <class T>
struct Record;
template <class T>
struct Tagged;
template <class T>
struct Enum;
template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_tristate : std::false_type {};
template <class T>
struct is_tristate<std::optional<std::optional<T>>> : std::true_type {};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};

template <class>
inline constexpr bool always_false = false;

template <class F>
struct setter_traits;
template <class C, class T>
struct setter_traits<void (*)(C&, T)> {
  using owner = C;
  using type = std::remove_cvref_t<T>;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t count);
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string unknown_variant(std::string_view key, const std::string_view* names,
                            std::size_t count);
std::string with_elements(std::string_view name, std::size_t count);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);

}  // namespace detail

// What a table entry says of its key, shared by member fields and
// properties; each option returns a changed copy of the entry.
template <class Self, class T>
struct FieldOptions {
  std::string_view key;
  std::string_view alias_key{};
  Presence presence = Presence::Auto;
  bool omit_absent = false;
  bool (*omit_if)(const T&) = nullptr;

  constexpr Self alias(std::string_view a) const {
    Self f = self();
    f.alias_key = a;
    return f;
  }
  constexpr Self defaulted() const {
    Self f = self();
    f.presence = Presence::Default;
    return f;
  }
  constexpr Self required() const {
    Self f = self();
    f.presence = Presence::Required;
    return f;
  }
  constexpr Self omit_if_absent() const {
    Self f = self();
    f.omit_absent = true;
    return f;
  }
  // Left out on writing when `pred` holds for the value.
  constexpr Self omit_when(bool (*pred)(const T&)) const {
    Self f = self();
    f.omit_if = pred;
    return f;
  }
  constexpr Self omit_if_empty() const {
    return omit_when([](const T& v) { return v.empty(); });
  }
  constexpr bool is_required() const {
    return presence == Presence::Required ||
           (presence == Presence::Auto && !detail::is_optional_v<T>);
  }

 private:
  constexpr const Self& self() const { return static_cast<const Self&>(*this); }
};

template <auto M>
struct Field : FieldOptions<Field<M>, typename detail::member_traits<decltype(M)>::type> {
  using Owner = typename detail::member_traits<decltype(M)>::owner;
  using Type = typename detail::member_traits<decltype(M)>::type;
  static constexpr auto member = M;

  template <class Src>
  static bool read_into(Src& s, Owner& o) {
    return Codec<Type>::read(s, o.*M);
  }
  static const Type& get(const Owner& o) { return o.*M; }
};

template <auto M>
constexpr Field<M> field(std::string_view key) {
  return Field<M>{{key}};
}

// A field reached through functions instead of a member:
//   static std::string get_id(const Rec&);  static void set_id(Rec&, std::string);
//   json::property<&get_id, &set_id>("id")
template <auto Get, auto Set>
struct Property
    : FieldOptions<Property<Get, Set>, typename detail::setter_traits<decltype(Set)>::type> {
  using Owner = typename detail::setter_traits<decltype(Set)>::owner;
  using Type = typename detail::setter_traits<decltype(Set)>::type;

  template <class Src>
  static bool read_into(Src& s, Owner& o) {
    Type v{};
    if (!Codec<Type>::read(s, v)) return false;
    Set(o, std::move(v));
    return true;
  }
  static Type get(const Owner& o) { return Get(o); }
};

template <auto Get, auto Set>
constexpr Property<Get, Set> property(std::string_view key) {
  return Property<Get, Set>{{key}};
}

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept IsTagged = requires {
  Tagged<T>::name;
  Tagged<T>::tag;
  Tagged<T>::variants;
};
template <class T>
concept IsEnum = requires { Enum<T>::values; };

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

template <class Src>
bool read_number(Src& s, Number& n, std::string_view expected) {
  if constexpr (Src::kText) {
    int c = s.peek();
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

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view name = integer_name<I>();

  template <class Src>
  static bool read(Src& s, I& v) {
    Number n;
    if (!read_number(s, n, name)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          v = static_cast<I>(n.u);
          return true;
        }
        return fail_value(s, "invalid value: " + describe_u64(n.u) + ", expected " +
                                 std::string(name));
      case Number::Kind::I64:
        if constexpr (std::is_signed_v<I>) {
          if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            v = static_cast<I>(n.i);
            return true;
          }
        }
        return fail_value(s, "invalid value: " + describe_i64(n.i) + ", expected " +
                                 std::string(name));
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
      null = s.peek() == 'n';
      if (null) {
        s.bump();
        if (!s.literal("ull")) return false;
      }
    } else {
      null = s.cur->is_null();
    }
    if (null) {
      // The outer level of a tri-state keeps "null" apart from "absent".
      if constexpr (detail::is_optional_v<T>)
        v.emplace();
      else
        v.reset();
      return true;
    }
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
      if (!s.enter()) return false;
      bool first = true;
      bool ok = true;
      for (;;) {
        int r = s.next_element(first);
        if (r <= 0) {
          ok = r == 0;
          break;
        }
        if (!Codec<T>::read(s, v.emplace_back())) {
          s.trail.push_back(PathSegment::of_index(v.size() - 1));
          ok = false;
          break;
        }
      }
      s.leave();
      if (!ok) {
        s.end_array(true);
        s.fix_position();
        return false;
      }
      return s.end_array();
    } else {
      if (!s.cur->is_array()) return s.invalid_type("a sequence");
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
        std::string k(key);
        if (!s.colon()) {
          ok = false;
          break;
        }
        T& slot = v[k];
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
      s.cur = self;
      return true;
    }
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---- records -------------------------------------------------------------

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <class T>
constexpr Unknown unknown_policy() {
  if constexpr (requires { Record<T>::unknown; })
    return Record<T>::unknown;
  else
    return Unknown::Skip;
}

template <class T>
constexpr Form record_form() {
  if constexpr (requires { Record<T>::form; })
    return Record<T>::form;
  else
    return Form::ObjectOrArray;
}

template <class T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Record<T>::fields);
}
template <class T>
constexpr auto field_aliases() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.alias_key...}; },
      Record<T>::fields);
}
template <class T>
constexpr auto field_required() {
  return std::apply(
      [](const auto&... f) { return std::array<bool, sizeof...(f)>{f.is_required()...}; },
      Record<T>::fields);
}

// No name (key or alias) of one field is a name of another.
template <class T>
constexpr bool field_names_distinct() {
  constexpr auto keys = field_keys<T>();
  constexpr auto aliases = field_aliases<T>();
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (i == j) continue;
      if (keys[i] == keys[j] || keys[i] == aliases[j]) return false;
      if (!aliases[i].empty() && aliases[i] == aliases[j]) return false;
    }
  return true;
}

template <class T>
struct Keys {
  static constexpr auto keys = field_keys<T>();
  static constexpr auto aliases = field_aliases<T>();
  static constexpr auto required = field_required<T>();
  static constexpr bool distinct = field_names_distinct<T>();
};

// In the array form the first `positional_minimum` values must be given, also
// where the object form may leave their keys out; past them only the fields
// that the object form requires must be there.
template <class T>
constexpr std::size_t positional_minimum() {
  if constexpr (requires { Record<T>::positional_minimum; })
    return Record<T>::positional_minimum;
  else
    return 0;
}

// `static constexpr bool ignore_extra_elements = true;` lets the array form
// read from a tree carry elements past the last field, unread.
template <class T>
constexpr bool ignores_extra_elements() {
  if constexpr (requires { Record<T>::ignore_extra_elements; })
    return Record<T>::ignore_extra_elements;
  else
    return false;
}

template <class T>
constexpr bool positional_required(std::size_t i) {
  return Keys<T>::required[i] || i < positional_minimum<T>();
}

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class T>
std::size_t lookup(std::string_view key) {
  constexpr std::size_t n = field_count<T>;
  for (std::size_t i = 0; i < n; ++i)
    if (Keys<T>::keys[i] == key || (!Keys<T>::aliases[i].empty() && Keys<T>::aliases[i] == key))
      return i;
  return npos;
}

// Keys mostly arrive in declared order, so the field after the last one read
// is tried first; with distinct names the answer is the scan's.
template <class T>
std::size_t lookup(std::string_view key, std::size_t next) {
  if constexpr (Keys<T>::distinct) {
    if (next < field_count<T> && Keys<T>::keys[next] == key) return next;
  }
  return lookup<T>(key);
}

template <class T, std::size_t I, class Src>
bool read_field_at(Src& s, T& out) {
  using F = std::remove_cvref_t<decltype(std::get<I>(Record<T>::fields))>;
  return F::read_into(s, out);
}

template <class T, class Src>
bool read_field(Src& s, T& out, std::size_t idx) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    static_cast<void>(((idx == I ? (ok = read_field_at<T, I>(s, out), true) : false) || ...));
    return ok;
  }(std::make_index_sequence<field_count<T>>{});
}

template <class T, class Src>
bool check_missing(Src& s, const std::bitset<field_count<T> + 1>& seen) {
  for (std::size_t i = 0; i < field_count<T>; ++i)
    if (!seen[i] && Keys<T>::required[i]) return s.fail_bare(missing_field(Keys<T>::keys[i]));
  return true;
}

template <class T, class Src>
bool unknown_key(Src& s, std::string_view key) {
  return s.fail_bare(unknown_field(key, Keys<T>::keys.data(), field_count<T>));
}

template <class T>
std::string positional_name() {
  return with_elements(Record<T>::name, field_count<T>);
}

template <class T>
bool read_record_object(TextReader& s, T& out) {
  std::bitset<field_count<T> + 1> seen;
  bool first = true;
  std::string scratch;
  std::string_view key;
  std::size_t next = 0;
  for (;;) {
    int r = s.next_key(first, key, scratch);
    if (r < 0) return false;
    if (r == 0) break;
    std::size_t idx = lookup<T>(key, next);
    if (idx == npos) {
      if constexpr (unknown_policy<T>() == Unknown::Refuse) return unknown_key<T>(s, key);
      if (!s.colon()) return false;
      if (!s.skip_value()) {
        s.trail.push_back(PathSegment::of_key(key));
        return false;
      }
      continue;
    }
    if (seen[idx]) return s.fail_bare(duplicate_field(Keys<T>::keys[idx]));
    seen[idx] = true;
    next = idx + 1;
    if (!s.colon()) return false;
    if (!read_field(s, out, idx)) {
      s.trail.push_back(PathSegment::of_key(key));
      return false;
    }
  }
  return check_missing<T>(s, seen);
}

template <class T>
bool read_record_array(TextReader& s, T& out) {
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < field_count<T>; ++i) {
    if (!ended) {
      int r = s.next_element(first);
      if (r < 0) return false;
      ended = r == 0;
    }
    if (ended) {
      if (positional_required<T>(i)) return s.fail_bare(invalid_length(i, positional_name<T>()));
      continue;
    }
    if (!read_field(s, out, i)) {
      s.trail.push_back(PathSegment::of_index(i));
      return false;
    }
  }
  return true;
}

template <class T>
bool read_record(TextReader& s, T& out) {
  int c = s.peek();
  bool object = c == '{';
  if (!object && !(c == '[' && record_form<T>() == Form::ObjectOrArray))
    return s.invalid_type(Record<T>::name);
  if (!s.enter()) return false;
  bool ok = object ? read_record_object(s, out) : read_record_array(s, out);
  s.leave();
  if (!ok) {
    if (object)
      s.end_object(true);
    else
      s.end_array(true);
    s.fix_position();
    return false;
  }
  return object ? s.end_object() : s.end_array();
}

// From a tree. `exclude` names an entry to pass over (a tag already read);
// `start` is where the values of an array form begin.
template <class T>
bool read_record(ValueReader& s, T& out, std::string_view exclude = {}, std::size_t start = 0) {
  const Value* self = s.cur;
  if (self->is_object()) {
    std::bitset<field_count<T> + 1> seen;
    for (const auto& [key, val] : self->as_object()) {
      if (!exclude.empty() && key == exclude) continue;
      std::size_t idx = lookup<T>(key);
      if (idx == npos) {
        if constexpr (unknown_policy<T>() == Unknown::Refuse) return unknown_key<T>(s, key);
        continue;
      }
      if (seen[idx]) return s.fail_bare(duplicate_field(Keys<T>::keys[idx]));
      seen[idx] = true;
      s.cur = &val;
      if (!read_field(s, out, idx)) {
        s.trail.push_back(PathSegment::of_key(key));
        return false;
      }
    }
    s.cur = self;
    return check_missing<T>(s, seen);
  }
  if (self->is_array() && record_form<T>() == Form::ObjectOrArray) {
    const auto& arr = self->as_array();
    const std::size_t given = arr.size() > start ? arr.size() - start : 0;
    for (std::size_t i = 0; i < field_count<T>; ++i) {
      if (i >= given) {
        if (positional_required<T>(i)) return s.fail_bare(invalid_length(i, positional_name<T>()));
        continue;
      }
      s.cur = &arr[start + i];
      if (!read_field(s, out, i)) {
        s.trail.push_back(PathSegment::of_index(start + i));
        return false;
      }
    }
    s.cur = self;
    if (given > field_count<T> && !ignores_extra_elements<T>()) {
      if constexpr (requires { Record<T>::surplus_expected; })
        return s.fail_bare(invalid_length(given, Record<T>::surplus_expected));
      return s.fail_bare(invalid_length(
          given, field_count<T> == 1 ? std::string("1 element in sequence")
                                     : std::to_string(field_count<T>) + " elements in sequence"));
    }
    return true;
  }
  return s.invalid_type(Record<T>::name);
}

template <class T>
void write_fields(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using F = std::remove_cvref_t<decltype(fd)>;
          using Type = typename F::Type;
          decltype(auto) m = F::get(v);
          if constexpr (is_optional_v<Type>) {
            if (!m && (fd.omit_absent || is_tristate<Type>::value)) return;
          }
          if (fd.omit_if && fd.omit_if(m)) return;
          w.key(fd.key);
          Codec<Type>::write(w, m);
        };
        (one(f), ...);
      },
      Record<T>::fields);
}

template <class T>
void write_record(Writer& w, const T& v) {
  if constexpr (requires { Record<T>::write(w, v); }) {
    Record<T>::write(w, v);
  } else {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
}

// ---- string enums --------------------------------------------------------

template <class E>
struct EnumNames {
  static constexpr std::size_t count = std::size(Enum<E>::values);
  static constexpr auto names = [] {
    std::array<std::string_view, count> a{};
    for (std::size_t i = 0; i < count; ++i) a[i] = Enum<E>::values[i].first;
    return a;
  }();
};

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
  if constexpr (requires { Enum<E>::unit_objects; })
    return Enum<E>::unit_objects;
  else
    return false;
}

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
    ok = s.string(name, scratch) && enum_from_name(s, name, out) && s.colon() &&
         Codec<std::monostate>::read(s, unit);
  }
  s.leave();
  if (!ok) return false;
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

// ---- tagged records ------------------------------------------------------

template <class V>
struct TagInfo {
  static constexpr std::size_t count = std::size(Tagged<V>::variants);
  static_assert(count == std::variant_size_v<V>, "one tag value per alternative");
};

template <class V, class Src>
bool tag_from_name(Src& s, std::string_view name, std::size_t& variant) {
  for (std::size_t i = 0; i < TagInfo<V>::count; ++i)
    if (Tagged<V>::variants[i] == name) {
      variant = i;
      return true;
    }
  return fail_value(s, unknown_variant(name, Tagged<V>::variants.data(), TagInfo<V>::count));
}

// From text the tag is a string only.
template <class V>
bool read_tag(TextReader& s, std::size_t& variant) {
  if (s.peek() != '"') return s.invalid_type("variant identifier");
  s.bump();
  std::string scratch;
  std::string_view name;
  if (!s.string(name, scratch)) return false;
  return tag_from_name<V>(s, name, variant);
}

// From a tree also the variant's index.
template <class V>
bool read_tag(ValueReader& s, const Value& tag, std::size_t& variant) {
  if (tag.is_string()) return tag_from_name<V>(s, tag.as_string(), variant);
  if (tag.type() == Value::Type::U64) {
    if (tag.as_u64() < TagInfo<V>::count) {
      variant = static_cast<std::size_t>(tag.as_u64());
      return true;
    }
    return s.fail_bare("invalid value: " + describe_u64(tag.as_u64()) +
                       ", expected variant index 0 <= i < " + std::to_string(TagInfo<V>::count));
  }
  return s.fail_bare("invalid type: " + describe(tag) + ", expected variant identifier");
}

template <class V>
bool read_variant(ValueReader& s, V& out, std::size_t variant, std::size_t start) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    static_cast<void>(
        ((variant == I
              ? (ok = read_record(s, out.template emplace<I>(), Tagged<V>::tag, start), true)
              : false) ||
         ...));
    return ok;
  }(std::make_index_sequence<TagInfo<V>::count>{});
}

template <class V>
bool read_tagged(ValueReader& s, V& out) {
  const Value& v = *s.cur;
  std::size_t variant = npos;
  if (v.is_object()) {
    for (const auto& [key, val] : v.as_object()) {
      if (key != Tagged<V>::tag) continue;
      if (variant != npos) return s.fail_bare(duplicate_field(Tagged<V>::tag));
      if (!read_tag<V>(s, val, variant)) return false;
    }
    if (variant == npos) return s.fail_bare(missing_field(Tagged<V>::tag));
    return read_variant(s, out, variant, 0);
  }
  if (v.is_array()) {
    if (v.as_array().empty()) return s.fail_bare(missing_field(Tagged<V>::tag));
    if (!read_tag<V>(s, v.as_array()[0], variant)) return false;
    return read_variant(s, out, variant, 1);
  }
  return s.invalid_type(Tagged<V>::name);
}

// From text: the tag is read from the text, the variant's own values are set
// aside as a tree first and read from it, so their errors carry no position
// of their own.
template <class V>
bool read_tagged(TextReader& s, V& out) {
  int c = s.peek();
  if (c != '{' && c != '[') {
    std::string found;
    if (!s.describe_next(found)) return false;
    return s.fail_consumed("invalid type: " + found + ", expected " +
                           std::string(Tagged<V>::name));
  }
  const bool object = c == '{';
  if (!s.enter()) return false;
  std::size_t variant = npos;
  Value rest = object ? Value(Object()) : Value(Value::Array());
  bool ok = true;
  bool first = true;
  if (object) {
    std::string scratch;
    std::string_view key;
    for (;;) {
      int r = s.next_key(first, key, scratch);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      if (key == Tagged<V>::tag) {
        if (variant != npos) {
          ok = s.fail_bare(duplicate_field(Tagged<V>::tag));
          break;
        }
        if (!s.colon() || !read_tag<V>(s, variant)) {
          ok = false;
          break;
        }
        continue;
      }
      if (!s.colon()) {
        ok = false;
        break;
      }
      std::string k(key);
      if (!s.value_tree(rest.as_object().append(k))) {
        s.trail.push_back(PathSegment::of_key(k));
        ok = false;
        break;
      }
    }
    if (ok && variant == npos) ok = s.fail_bare(missing_field(Tagged<V>::tag));
  } else {
    int r = s.next_element(first);
    if (r < 0)
      ok = false;
    else if (r == 0)
      ok = s.fail_bare(missing_field(Tagged<V>::tag));
    else
      ok = read_tag<V>(s, variant);
    while (ok) {
      r = s.next_element(first);
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      ok = s.value_tree(rest.as_array().emplace_back());
      if (!ok) s.trail.push_back(PathSegment::of_index(rest.as_array().size()));
    }
  }
  s.leave();
  if (!ok) {
    if (object)
      s.end_object(true);
    else
      s.end_array(true);
    s.fix_position();
    return false;
  }
  if (!(object ? s.end_object() : s.end_array())) return false;
  ValueReader inner(rest);
  if (read_variant(inner, out, variant, 0)) return true;
  s.err = std::move(inner.err);
  s.trail.insert(s.trail.end(), inner.trail.begin(), inner.trail.end());
  return false;
}

template <class V>
void write_tagged(Writer& w, const V& v) {
  std::visit(
      [&](const auto& alt) {
        w.begin_object();
        w.key(Tagged<V>::tag);
        w.string(Tagged<V>::variants[v.index()]);
        write_fields(w, alt);
        w.end_object();
      },
      v);
}

}  // namespace detail

// Records, tagged records and enums declared by their tables.
template <class T, class Enable>
struct Codec {
  template <class Src>
  static bool read(Src& s, T& v) {
    if constexpr (IsRecord<T>)
      return detail::read_record(s, v);
    else if constexpr (IsTagged<T>)
      return detail::read_tagged(s, v);
    else if constexpr (IsEnum<T>)
      return detail::read_enum(s, v);
    else
      static_assert(detail::always_false<T>, "no JSON codec for this type");
  }
  static void write(Writer& w, const T& v) {
    if constexpr (IsRecord<T>) {
      detail::write_record(w, v);
    } else if constexpr (IsTagged<T>) {
      detail::write_tagged(w, v);
    } else if constexpr (IsEnum<T>) {
      for (const auto& [n, e] : Enum<T>::values)
        if (e == v) return w.string(n);
      w.null();
    } else {
      static_assert(detail::always_false<T>, "no JSON codec for this type");
    }
  }
};

// ---- entry points --------------------------------------------------------

// The whole text is one value of type T, with white space around it only.
template <class T>
Result<T> read(std::string_view text) {
  TextReader r(text);
  T v{};
  if (!Codec<T>::read(r, v) || !r.end()) return std::unexpected(std::move(r.err));
  return v;
}

// As read, and also the path of the value that failed.
template <class T>
std::expected<T, PathError> read_at_path(std::string_view text) {
  TextReader r(text);
  T v{};
  if (!Codec<T>::read(r, v) || !r.end()) return std::unexpected(PathError{r.path(), std::move(r.err)});
  return v;
}

template <class T>
Result<T> from_value(const Value& value) {
  ValueReader r(value);
  T v{};
  if (!Codec<T>::read(r, v)) return std::unexpected(std::move(r.err));
  return v;
}

template <class T>
std::expected<T, PathError> from_value_at_path(const Value& value) {
  ValueReader r(value);
  T v{};
  if (!Codec<T>::read(r, v)) return std::unexpected(PathError{r.path(), std::move(r.err)});
  return v;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Compact JSON text of a record or value.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace cloud::json
