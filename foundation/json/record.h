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
//   json::Value tree = json::to_value(*s, json::ObjectOrder::Sorted);  // keys sorted
//
// json::property<&getter, &setter>("key") stands for a member where a
// function has to run. Field options: .alias(key) (both keys together are a duplicate),
// .defaulted() (absent keeps the initial value), .required(),
// .omit_if_absent() (an empty optional is left out instead of written null;
// a tri-state optional<optional<T>> always leaves out an absent value),
// .omit_if_empty() (an empty string, list or map is left out),
// .omit_when(pred) (left out when `bool pred(const Type&)` holds).
// json::flatten<&T::member>() makes the keys the table does not name the
// member's record (see Flatten in record/table.h). A record that extends
// another by inheritance lists the base's fields once:
//   fields = std::tuple_cat(Record<Base>::fields, std::tuple{json::field<...>(...)}).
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
// built on read_string / read_number / fail_value (record/primitives.h).

#include <span>

#include "foundation/json/record/tagged.h"

namespace cloud::json {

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

// ---- value trees ---------------------------------------------------------

namespace detail {

template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};
template <class T>
struct is_list<std::span<T>> : std::true_type {};

// The tree of what Codec<T>::write writes, key for key. A Codec of its own
// gives its tree by `static Value to_value(const T&, ObjectOrder)`.
template <class T>
Value value_of(const T& v, ObjectOrder order) {
  if constexpr (requires { Codec<T>::to_value(v, order); }) {
    return Codec<T>::to_value(v, order);
  } else if constexpr (std::is_base_of_v<Value, T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return Value();
  } else if constexpr (is_optional_v<T>) {
    return v ? value_of(*v, order) : Value();
  } else if constexpr (is_list<T>::value) {
    Value::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(value_of(e, order));
    return Value(std::move(a));
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    Object o(order);
    for (const auto& [k, e] : v) o.insert(k, value_of(e, order));
    return Value(std::move(o));
  } else if constexpr (IsRecord<T>) {
    static_assert(!requires(Writer& w) { Record<T>::write(w, v); },
                  "a record written by its own function has no tree of its table");
    Object o(order);
    value_fields(o, v, order);
    return Value(std::move(o));
  } else if constexpr (IsTagged<T>) {
    Object o(order);
    o.insert(std::string(Tagged<T>::tag), Value(Tagged<T>::variants[v.index()]));
    std::visit([&](const auto& alt) { value_fields(o, alt, order); }, v);
    return Value(std::move(o));
  } else if constexpr (IsEnum<T>) {
    for (const auto& [n, e] : Enum<T>::values)
      if (e == v) return Value(n);
    return Value();
  } else {
    static_assert(always_false<T>, "no JSON codec for this type");
  }
}

}  // namespace detail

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

// Compact JSON text of a record or value. A table's
// `static constexpr std::size_t reserve = n;` sizes the text for a typical record.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  if constexpr (requires { Record<T>::reserve; }) out.reserve(Record<T>::reserve);
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Appends the compact text to a text the caller owns.
template <class T>
void append_to(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

// The value tree of what to_string writes; with ObjectOrder::Sorted its
// objects print their keys in byte order. Lists may be spans.
template <class T>
Value to_value(const T& v, ObjectOrder order = ObjectOrder::Insertion) {
  return detail::value_of(v, order);
}

template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace cloud::json
