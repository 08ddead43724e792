/*
 * Builds the message texts for keys, variant names and element counts that a typed read refuses.
 * The functions only return strings; failing the read is left to the caller, as enum_from_name
 * does by passing unknown_variant to fail_value.
 */
#include "foundation/json/record.h"

namespace cloud::json::detail {

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`". A count of 0 would leave a bare
// "one of ", so both callers here test for it first.
std::string name_list(const std::string_view* names, std::size_t count) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// The key may come from the input and is cut to the quoting limit; the expected names are quoted
// whole.
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count) {
  std::string out = "unknown field " + backticked_input(key) + ", ";
  return out + (count == 0 ? "there are no fields" : "expected " + name_list(names, count));
}

std::string unknown_variant(std::string_view key, const std::string_view* names,
                            std::size_t count) {
  std::string out = "unknown variant " + backticked_input(key) + ", ";
  return out + (count == 0 ? "there are no variants" : "expected " + name_list(names, count));
}

std::string with_elements(std::string_view name, std::size_t count) {
  return std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace cloud::json::detail
