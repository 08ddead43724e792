/*
 * Converts failure reasons to their names and back. Both directions rest on one rule: a name's
 * position in kFailureReasonNames equals its enumerator's value. JSON text is first parsed into a
 * value tree and then read by the tree reader, so one set of checks serves both inputs.
 */
#include "wire/failure_reason.h"

namespace cloud::agent {

// The enumerator is used as an index without a range check, so it must be one of the declared
// twelve.
std::string_view failure_reason_name(FunctionFailureReason reason) {
  return kFailureReasonNames[static_cast<std::size_t>(reason)];
}

}  // namespace cloud::agent

namespace cloud::json {
namespace {

// The position found becomes the enumerator: "cancelled" is at index 4, which is Cancelled. With
// no match v keeps its old value.
bool from_name(ValueReader& s, std::string_view name, agent::FunctionFailureReason& v) {
  for (std::size_t i = 0; i < agent::kFailureReasonNames.size(); ++i)
    if (agent::kFailureReasonNames[i] == name) {
      v = static_cast<agent::FunctionFailureReason>(i);
      return true;
    }
  return s.fail_bare(detail::unknown_variant(name, agent::kFailureReasonNames.data(),
                                             agent::kFailureReasonNames.size()));
}

}  // namespace

bool Codec<agent::FunctionFailureReason>::read(ValueReader& s, agent::FunctionFailureReason& v) {
  const Value& value = *s.cur;
  if (value.is_string()) return from_name(s, value.as_string(), v);
  if (!value.is_object()) return s.invalid_type("string or map");
  const Object& object = value.as_object();
  // This check must come before front(), as an empty object has no first entry.
  if (object.size() != 1) return s.fail_bare("invalid value: map, expected map with a single key");
  const auto& [name, unit] = object.entries().front();
  if (!from_name(s, name, v)) return false;
  // {"cancelled":null} and {"cancelled":{}} pass, {"cancelled":1} fails. By then v is already set,
  // so callers must go by the return value.
  if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return true;
  return s.fail_bare("invalid type: " + describe(unit) + ", expected unit");
}

bool Codec<agent::FunctionFailureReason>::read(TextReader& s, agent::FunctionFailureReason& v) {
  Value tree;
  if (!s.value_tree(tree)) return false;
  ValueReader inner(tree);
  if (read(inner, v)) return true;
  // The error arose in the inner reader, so it has to be moved into s before the position is fixed
  // there.
  s.err = std::move(inner.err);
  s.fix_position();
  return false;
}

}  // namespace cloud::json
