// Records read and written through their tables: object and array forms,
// duplicate and missing keys, from text and from a tree. Included through
// foundation/json/record.h.
#pragma once

#include "foundation/json/record/primitives.h"

namespace cloud::json {

// ---- records -------------------------------------------------------------

namespace detail {

// Counts the entries of the table, a flattened member included, so that indexes into the table,
// the key arrays and the bits of seen keys all agree.
template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// The policy is optional in a Record specialization; without one, unknown keys are skipped.
template <class T>
constexpr Unknown unknown_policy() {
  if constexpr (requires { Record<T>::unknown; })
    return Record<T>::unknown;
  else
    return Unknown::Skip;
}

// Where the table's flattened member stands, or npos.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
template <class T>
constexpr std::size_t flatten_index() {
  return std::apply(
      [](const auto&... f) {
        // The leading false keeps the array from being empty when the table has no fields, so each
        // entry stands one place later. With the flattened member second of three, flags[2] is set
        // and the result is 1.
        constexpr bool flags[] = {false, is_flatten<std::remove_cvref_t<decltype(f)>>...};
        std::size_t at = npos;
        for (std::size_t i = 1; i < std::size(flags); ++i)
          if (flags[i]) {
            // Reached for a second flattened member. The function is evaluated at compile time for
            // flat_at, where a throw is not allowed, so such a table does not compile.
            if (at != npos) throw "one flattened member per record";
            at = i - 1;
          }
        return at;
      },
      Record<T>::fields);
}
template <class T>
inline constexpr std::size_t flat_at = flatten_index<T>();

// A flattened member takes precedence over a declared form: it is fed by leftover keys, and an
// array has none.
template <class T>
constexpr Form record_form() {
  if constexpr (flat_at<T> != npos)
    return Form::ObjectOnly;
  else if constexpr (requires { Record<T>::form; })
    return Record<T>::form;
  else
    return Form::ObjectOrArray;
}

// This array and the two after it follow table order, so one index means the same field in each of
// them.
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
      // The flattened entry has no key of its own and takes no part. The loops visit each pair in
      // both orders, so comparing keys[i] with aliases[j] also covers the alias of i against the
      // key of j.
      if (i == j || i == flat_at<T> || j == flat_at<T>) continue;
      if (keys[i] == keys[j] || keys[i] == aliases[j]) return false;
      if (!aliases[i].empty() && aliases[i] == aliases[j]) return false;
    }
  return true;
}

// Gathers the name arrays as compile-time constants, so that a lookup does not build them again
// for each key.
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

// With a minimum of 2, the values at 0 and 1 must be given even if their fields are optional,
// while the one at 2 must be given only if its field is required.
template <class T>
constexpr bool positional_required(std::size_t i) {
  return Keys<T>::required[i] || i < positional_minimum<T>();
}

// Scans in table order and the first match wins. An empty alias means that there is none and has
// to be passed over, or an empty key in the input would match it.
template <class T>
std::size_t lookup(std::string_view key) {
  constexpr std::size_t n = field_count<T>;
  for (std::size_t i = 0; i < n; ++i)
    if (i != flat_at<T> && (Keys<T>::keys[i] == key ||
                            (!Keys<T>::aliases[i].empty() && Keys<T>::aliases[i] == key)))
      return i;
  return npos;
}

// Keys mostly arrive in declared order, so the field after the last one read
// is tried first; with distinct names the answer is the scan's.
template <class T>
std::size_t lookup(std::string_view key, std::size_t next) {
  // If names could repeat, the guess might pick a later field than the scan does, so it is tried
  // only for distinct names. It compares keys alone, and an alias falls through to the scan.
  // `next` may equal the field count, hence the bound.
  if constexpr (Keys<T>::distinct) {
    if (next < field_count<T> && next != flat_at<T> && Keys<T>::keys[next] == key) return next;
  }
  return lookup<T>(key);
}

template <class T, std::size_t I, class Src>
bool read_field_at(Src& s, T& out) {
  using F = std::remove_cvref_t<decltype(std::get<I>(Record<T>::fields))>;
  // read_field instantiates this for each index of the table, and a flattened entry has no
  // read_into, so the choice must be made at compile time.
  if constexpr (is_flatten<F>)
    return false;  // never looked up by key
  else
    return F::read_into(s, out);
}

// The table entry of T's flattened member.
template <class T>
using FlatField = std::remove_cvref_t<decltype(std::get<flat_at<T>>(Record<T>::fields))>;

// Reads the keys set aside as the flattened member, taking over its error.
template <class T, class Src>
bool read_flattened(Src& s, T& out, const Value& rest) {
  using F = FlatField<T>;
  // The set-aside keys are a tree by now, so a second reader walks them. No segment is added for
  // the member itself, because its keys stand at this record's level.
  ValueReader inner(rest);
  if (Codec<typename F::Type>::read(inner, out.*F::member)) return true;
  s.err = std::move(inner.err);
  s.trail = std::move(inner.trail);
  return false;
}

template <class T, class Src>
bool read_field(Src& s, T& out, std::size_t idx) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    static_cast<void>(((idx == I ? (ok = read_field_at<T, I>(s, out), true) : false) || ...));
    return ok;
  }(std::make_index_sequence<field_count<T>>{});
}

// Reports the first required field in table order that was not seen. Other absent fields are not
// touched, so `out` keeps whatever value it held for them.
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

// Runs between enter and leave of read_record and returns at the first error, leaving the closing
// of the object to it.
template <class T>
bool read_record_object(TextReader& s, T& out) {
  std::bitset<field_count<T> + 1> seen;
  bool first = true;
  std::string scratch;
  std::string_view key;
  std::size_t next = 0;
  [[maybe_unused]] Value rest;
  if constexpr (flat_at<T> != npos) rest = Value(Object(ObjectOrder::Insertion));
  for (;;) {
    int r = s.next_key(first, key, scratch);
    if (r < 0) return false;
    if (r == 0) break;
    std::size_t idx = lookup<T>(key, next);
    if (idx == npos) {
      if constexpr (flat_at<T> != npos) {
        // The key moves into the new entry and the value is parsed straight into the slot that
        // append returns, without a temporary tree.
        std::string k(key);
        if (!s.colon() || !s.value_tree(rest.as_object().append(std::move(k)))) return false;
        continue;
      }
      // Refused before the colon, so the value of an unknown key is not read.
      if constexpr (unknown_policy<T>() == Unknown::Refuse) return unknown_key<T>(s, key);
      if (!s.colon()) return false;
      // A skipped value is still walked over and can fail, in which case its key goes into the
      // trail like that of a known field.
      if (!s.skip_value()) {
        s.trail.push_back(PathSegment::of_key(key));
        return false;
      }
      continue;
    }
    // The test is on the field's index, so its key and its alias together also count as a
    // duplicate. The message names the declared key, whichever was used.
    if (seen[idx]) return s.fail_bare(duplicate_field(Keys<T>::keys[idx]));
    seen[idx] = true;
    next = idx + 1;
    if (!s.colon()) return false;
    if (!read_field(s, out, idx)) {
      s.trail.push_back(PathSegment::of_key(key));
      return false;
    }
  }
  // Missing fields can be told only after the last key. The flattened member is read after this
  // check, so this record's own errors come first.
  if (!check_missing<T>(s, seen)) return false;
  if constexpr (flat_at<T> != npos) return read_flattened(s, out, rest);
  return true;
}

template <class T>
bool read_record_array(TextReader& s, T& out) {
  bool first = true;
  bool ended = false;
  // Once the array has ended, next_element is not called again, but the loop goes on to check that
  // none of the remaining fields had to be given. It stops after the last field and leaves the
  // closing bracket to read_record.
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
  // Both helpers return here on success and failure alike, so leave is called once for the enter
  // above.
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
    [[maybe_unused]] Value rest;
    if constexpr (flat_at<T> != npos) rest = Value(Object(ObjectOrder::Insertion));
    for (const auto& [key, val] : self->as_object()) {
      // Tested before the lookup, so the tag is neither refused as unknown nor set aside for the
      // flattened member.
      if (!exclude.empty() && key == exclude) continue;
      std::size_t idx = lookup<T>(key);
      if (idx == npos) {
        if constexpr (flat_at<T> != npos) {
          rest.as_object().append(key) = val;
          continue;
        }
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
    // The cursor goes back to the whole record before the closing checks, and the caller finds it
    // where it was.
    s.cur = self;
    if (!check_missing<T>(s, seen)) return false;
    if constexpr (flat_at<T> != npos) return read_flattened(s, out, rest);
    return true;
  }
  if (self->is_array() && record_form<T>() == Form::ObjectOrArray) {
    const auto& arr = self->as_array();
    // The sizes are unsigned, so a plain subtraction would wrap for an array shorter than `start`.
    // Four elements from start 1 give 3, and one element gives 0.
    const std::size_t given = arr.size() > start ? arr.size() - start : 0;
    for (std::size_t i = 0; i < field_count<T>; ++i) {
      if (i >= given) {
        if (positional_required<T>(i)) return s.fail_bare(invalid_length(i, positional_name<T>()));
        continue;
      }
      s.cur = &arr[start + i];
      if (!read_field(s, out, i)) {
        // The index counts from the beginning of the whole array: with start 1, the first field is
        // reported as 1.
        s.trail.push_back(PathSegment::of_index(start + i));
        return false;
      }
    }
    s.cur = self;
    // `given` leaves out the elements before `start`, so a tag does not count as surplus.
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

// Whether a field's value is left out of the written forms.
template <class F, class M>
bool omitted(const F& fd, const M& m) {
  // An empty outer level of a tri-state is left out without any option, so that absent and null
  // stay apart in the output. A plain empty optional is left out with omit_if_absent and is
  // otherwise handed on to omit_if, then written as null.
  if constexpr (is_optional_v<typename F::Type>) {
    if (!m && (fd.omit_absent || is_tristate<typename F::Type>::value)) return true;
  }
  return fd.omit_if && fd.omit_if(m);
}

// Calls `put(key, value)` for each field written, in table order, a
// flattened member's fields where it stands.
template <class T, class Put>
void each_written(const T& v, Put&& put) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using F = std::remove_cvref_t<decltype(fd)>;
          // The member's own table is walked with the same `put`, so its fields land at this level
          // without an object around them.
          if constexpr (is_flatten<F>) {
            each_written(F::get(v), put);
          } else {
            // A Field returns a reference and a Property a value; decltype(auto) keeps each as it
            // is, avoiding a copy of members and keeping a returned value alive until `put` is
            // done.
            decltype(auto) m = F::get(v);
            if (omitted(fd, m)) return;
            put(fd.key, static_cast<const typename F::Type&>(m));
          }
        };
        (one(f), ...);
      },
      Record<T>::fields);
}

// Writes no braces, so that a caller can put other keys into the same object first, as
// write_tagged does with the tag.
template <class T>
void write_fields(Writer& w, const T& v) {
  each_written(v, [&]<class M>(std::string_view key, const M& m) {
    w.key(key);
    Codec<M>::write(w, m);
  });
}

template <class T>
Value value_of(const T& v, ObjectOrder order);

template <class T>
void value_fields(Object& o, const T& v, ObjectOrder order) {
  each_written(v, [&](std::string_view key, const auto& m) {
    o.insert(std::string(key), value_of(m, order));
  });
}

template <class T>
void write_record(Writer& w, const T& v) {
  // A record with a write of its own takes over the whole output, braces included.
  if constexpr (requires { Record<T>::write(w, v); }) {
    Record<T>::write(w, v);
  } else {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
}

}  // namespace detail

}  // namespace cloud::json
