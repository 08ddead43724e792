// The table of a record: its fields and properties, their options, and the
// traits the codecs read them by. Included through foundation/json/record.h.
#pragma once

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

// A member whose record's keys stand at this record's level: this record's
// own fields are read first, every key they do not name is set aside and then
// read as the member, so its errors carry no position of their own (one per
// record; object form only). Written in place, its fields where it stands.
template <auto M>
struct Flatten {
  using Owner = typename detail::member_traits<decltype(M)>::owner;
  using Type = typename detail::member_traits<decltype(M)>::type;
  static constexpr auto member = M;
  static constexpr bool flattened = true;
  std::string_view key{};
  std::string_view alias_key{};

  constexpr bool is_required() const { return false; }
  static const Type& get(const Owner& o) { return o.*M; }
};

template <auto M>
constexpr Flatten<M> flatten() {
  return Flatten<M>{};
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

namespace detail {
template <class F>
constexpr bool is_flatten = requires { F::flattened; };
}  // namespace detail

}  // namespace cloud::json
