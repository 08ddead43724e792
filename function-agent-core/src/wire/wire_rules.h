// What every function-agent record shares: the default content type, byte
// fields carried as base64, UUID and secret fields, and the reading of a
// record whose tagged payload stands in its own object.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

#include "foundation/codec/base64.h"
#include "foundation/codec/uuid.h"
#include "foundation/json/record.h"
#include "foundation/text/secret_text.h"

namespace cloud::agent {

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The content type that readers give an absent `content_type`.
std::string default_content_type();
bool is_default_content_type(const std::string& content_type);

// Bytes that travel as standard base64 text: decoded on reading (canonical
// text only), encoded on writing.
struct Bytes {
  std::string data;

  bool empty() const { return data.empty(); }
  bool operator==(const Bytes&) const = default;
};

// Reads a record whose own keys come from the text at once while every other
// entry is set aside (in order, repeats kept); after the closing brace the
// member `Payload` is read as a tagged record from what was set aside. Such a
// record is an object only.
template <class T, auto Payload>
bool read_with_payload(json::TextReader& s, T& out);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Codec<agent::Bytes> {
  template <class Src>
  static bool read(Src& s, agent::Bytes& v) {
    std::string text;
    if (!read_string(s, text)) return false;
    auto decoded = codec::base64_decode(text);
    if (!decoded) return fail_value(s, decoded.error().message());
    v.data = std::move(*decoded);
    return true;
  }
  static void write(Writer& w, const agent::Bytes& v) { w.string(codec::base64_encode(v.data)); }
};

template <>
struct Codec<codec::Uuid> {
  template <class Src>
  static bool read(Src& s, codec::Uuid& v) {
    std::string text;
    if (!read_string(s, text, "a formatted UUID string")) return false;
    auto parsed = codec::parse_uuid(text);
    if (!parsed) return fail_value(s, "UUID parsing failed: " + parsed.error());
    v = *parsed;
    return true;
  }
  static void write(Writer& w, const codec::Uuid& v) { w.string(v.to_string()); }
};

template <>
struct Codec<text::SecretText> {
  static bool read(TextReader& s, text::SecretText& v) {
    if (s.peek() != '"') return s.invalid_type("a string");
    s.bump();
    std::string scratch;
    std::string_view view;
    const bool ok = s.string(view, scratch);
    if (ok) v.assign(view);
    text::wipe(scratch);
    return ok;
  }
  static bool read(ValueReader& s, text::SecretText& v) {
    if (!s.cur->is_string()) return s.invalid_type("a string");
    v.assign(s.cur->as_string());
    return true;
  }
  static void write(Writer& w, const text::SecretText& v) { w.string(v.view()); }
};

}  // namespace cloud::json

namespace cloud::agent {

template <class T, auto Payload>
bool read_with_payload(json::TextReader& s, T& out) {
  using namespace json::detail;
  using P = std::remove_cvref_t<decltype(out.*Payload)>;
  if (s.peek() != '{') return s.invalid_type(json::Record<T>::name);
  if (!s.enter()) return false;
  std::bitset<field_count<T> + 1> seen;
  json::Value rest{json::Object()};
  bool first = true;
  bool ok = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int r = s.next_key(first, key, scratch);
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    const std::size_t idx = lookup<T>(key);
    if (idx == npos) {
      std::string k(key);
      if (!s.colon() || !s.value_tree(rest.as_object().append(std::move(k)))) {
        ok = false;
        break;
      }
      continue;
    }
    if (seen[idx]) {
      ok = s.fail_bare(duplicate_field(Keys<T>::keys[idx]));
      break;
    }
    seen[idx] = true;
    if (!s.colon() || !read_field(s, out, idx)) {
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
  if (!s.end_object()) return false;
  // The payload's failures are met after the closing brace and carry its place.
  if (!check_missing<T>(s, seen)) {
    s.fix_position();
    return false;
  }
  json::ValueReader inner(rest);
  if (json::Codec<P>::read(inner, out.*Payload)) return true;
  s.err = std::move(inner.err);
  s.fix_position();
  return false;
}

}  // namespace cloud::agent
