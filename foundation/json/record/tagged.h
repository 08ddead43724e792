// Tagged records: a std::variant of records told apart by a tag member.
// Included through foundation/json/record.h.
#pragma once

#include "foundation/json/record/enums.h"

namespace cloud::json {

// ---- tagged records ------------------------------------------------------

namespace detail {

// Position i in the list of tag values stands for alternative i of the variant, so the two must be
// equally long and in the same order.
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
  // The name has been read by now, so from text the error is placed after it.
  return fail_value(s, unknown_variant(name, Tagged<V>::variants.data(), TagInfo<V>::count));
}

// From text the tag is a string only.
template <class V>
bool read_tag(TextReader& s, std::size_t& variant) {
  if (s.peek() != '"') return s.invalid_type("variant identifier");
  s.bump();
  // The name may be a view into this buffer, so the buffer has to outlive the lookup below.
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
    // The index is compared at full width before it is narrowed. With three variants, 0 to 2 are
    // accepted and 3 is an error.
    if (tag.as_u64() < TagInfo<V>::count) {
      variant = static_cast<std::size_t>(tag.as_u64());
      return true;
    }
    return s.fail_bare("invalid value: " + describe_u64(tag.as_u64()) +
                       ", expected variant index 0 <= i < " + std::to_string(TagInfo<V>::count));
  }
  return s.fail_bare("invalid type: " + describe(tag) + ", expected variant identifier");
}

// The alternative is built anew before it is read, so the previous contents of `out` are gone even
// if the read then fails. The tag is passed on as the entry to leave out, and `start` as the place
// of the first value in an array.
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
    // The tag may stand at any place, so the entries are searched before a field is read. The
    // search goes on after a match in order to notice a second tag.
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
    // Element 0 was the tag, so the fields begin at 1.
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
  // The values are set aside in the same form as the input, so the variant's record still applies
  // its own rules for objects and arrays.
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
      // The key is passed by name and not moved, because the trail needs it if the value fails.
      if (!s.value_tree(rest.as_object().append(k))) {
        s.trail.push_back(PathSegment::of_key(k));
        ok = false;
        break;
      }
    }
    // Checked only if the loop ended well, so an earlier error is not replaced by this one.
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
      // The tag is not in `rest`, so its size after adding the failed element equals the element's
      // index in the text: the first value after the tag gives 1.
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
  // The text is closed before the variant is read, so a syntax error in it is reported ahead of
  // any error in the variant's fields.
  if (!(object ? s.end_object() : s.end_array())) return false;
  ValueReader inner(rest);
  // The tag was never added to `rest`, so the values start at 0 here, unlike in the tree form
  // above.
  if (read_variant(inner, out, variant, 0)) return true;
  s.err = std::move(inner.err);
  s.trail.insert(s.trail.end(), inner.trail.begin(), inner.trail.end());
  return false;
}

// The output is an object with the tag first and the fields beside it, also for values that were
// read from an array. The fields go through write_fields because the braces are written here.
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

}  // namespace cloud::json
