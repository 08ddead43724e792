#pragma once
// How a process is named on the in-sandbox daemon's API, and the rule a
// managed process name must satisfy.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/client_error.h"

namespace cloud::sdk {

struct ProcessRef {
  struct Pid {
    std::uint64_t value;
    bool operator==(const Pid&) const = default;
  };
  struct Name {
    std::string value;
    bool operator==(const Name&) const = default;
  };
  std::variant<Pid, Name> ref;

  bool operator==(const ProcessRef&) const = default;
};

// Digits only and within u64: a PID (leading zeros vanish). Anything else,
// the empty text included, is a managed name. Never fails.
ProcessRef parse_process_ref(std::string_view text);

// One path segment: a PID in decimal; a name with every byte outside
// A-Z a-z 0-9 - . _ ~ written "%XX". A whole name "." or ".." is written
// "%2E" / "%2E%2E" so that it can never act as a dot segment.
std::string format_process_ref_segment(const ProcessRef& ref);

// Shorthand for format_process_ref_segment(parse_process_ref(text)).
std::string process_segment(std::string_view text);

// The managed-name rule: not empty, no "/", not all digits.
Result<void> validate_managed_process_name(std::string_view name);

}  // namespace cloud::sdk
