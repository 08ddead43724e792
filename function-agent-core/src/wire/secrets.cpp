/*
 * Reads and writes the version policy of a secret, whose JSON is either a bare name or an object
 * with a single key. The reader turns the name into an index through one table, and that index
 * decides which value may follow. The writer emits the short form for the active policy.
 */
#include "wire/secrets.h"

namespace cloud::json {
namespace {

// The order fixes the indexes tested below: 0 takes no data, 1 needs a version.
constexpr std::array<std::string_view, 2> kPolicyNames = {"active", "pinned"};

// The variant named by `name`: 0 active, 1 pinned, or a failure.
bool policy_index(TextReader& s, std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < kPolicyNames.size(); ++i)
    if (kPolicyNames[i] == name) {
      index = i;
      return true;
    }
  return s.fail_consumed(detail::unknown_variant(name, kPolicyNames.data(), kPolicyNames.size()));
}

bool read_policy_value(TextReader& s, std::size_t index, agent::SecretVersionPolicy& v) {
  if (index == 0) {
    // The active variant has no data, so null is the only value accepted after its key.
    if (s.peek() != 'n') return s.invalid_type("unit");
    s.bump();
    if (!s.literal("ull")) return false;
    v = agent::ActiveVersion{};
    return true;
  }
  const int c = s.peek();
  // Both the object and the array form of the pinned record are let through.
  if (c != '{' && c != '[') return s.invalid_type(Record<agent::PinnedVersion>::name);
  agent::PinnedVersion pinned;
  if (!Codec<agent::PinnedVersion>::read(s, pinned)) return false;
  v = pinned;
  return true;
}

}  // namespace

bool Codec<agent::SecretVersionPolicy>::read(TextReader& s, agent::SecretVersionPolicy& v) {
  std::string scratch;
  std::string_view name;
  std::size_t index = 0;
  const int c = s.peek();
  if (c == '"') {
    s.bump();
    if (!s.string(name, scratch) || !policy_index(s, name, index)) return false;
    // A variant with fields cannot be given by its bare name.
    if (index == 1) return s.fail_consumed("invalid type: unit variant, expected struct variant");
    v = agent::ActiveVersion{};
    return true;
  }
  if (c != '{') return s.fail_peek(c < 0 ? "EOF while parsing a value" : "expected value");
  if (!s.enter()) return false;
  bool ok = false;
  if (s.peek() != '"') {
    s.fail_peek("expected value");
  } else {
    s.bump();
    ok = s.string(name, scratch) && policy_index(s, name, index) && s.colon() &&
         read_policy_value(s, index, v);
  }
  // Runs on failure as well, so that each successful enter() is matched.
  s.leave();
  if (!ok) return false;
  // Just one key is allowed: a comma after the value fails here.
  const int close = s.peek();
  if (close == '}') {
    s.bump();
    return true;
  }
  return s.fail_peek(close < 0 ? "EOF while parsing an object" : "expected value");
}

void Codec<agent::SecretVersionPolicy>::write(Writer& w, const agent::SecretVersionPolicy& v) {
  if (const auto* pinned = std::get_if<agent::PinnedVersion>(&v)) {
    w.begin_object();
    w.key("pinned");
    Codec<agent::PinnedVersion>::write(w, *pinned);
    w.end_object();
  } else {
    w.string("active");
  }
}

}  // namespace cloud::json
