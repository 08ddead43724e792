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
// built on read_string / read_number / fail_value (record/primitives.h).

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
