/*
 * Turns a caller's text into a process reference and then into a URL path segment. Parsing decides
 * between PID and name, and formatting writes each kind its own way. The name check applies the
 * same digit test as the parser, so an accepted name cannot be read back as a PID.
 */
#include "sandboxes/proxy_process_ref.h"

#include <algorithm>
#include <charconv>

#include "foundation/url/url.h"

namespace cloud::sdk {
namespace {

// True for empty text, hence the separate emptiness tests in both callers.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ProcessRef parse_process_ref(std::string_view text) {
  if (!text.empty() && all_ascii_digits(text)) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "007" becomes PID 7, while "18446744073709551616" is one past the u64 range and falls
    // through to a name.
    if (ec == std::errc{} && end == text.data() + text.size()) {
      return ProcessRef{ProcessRef::Pid{value}};
    }
  }
  return ProcessRef{ProcessRef::Name{std::string(text)}};
}

std::string format_process_ref_segment(const ProcessRef& ref) {
  if (const auto* pid = std::get_if<ProcessRef::Pid>(&ref.ref)) {
    return std::to_string(pid->value);
  }
  return url::encode_path_segment(std::get<ProcessRef::Name>(ref.ref).value);
}

std::string process_segment(std::string_view text) {
  return format_process_ref_segment(parse_process_ref(text));
}

Result<void> validate_managed_process_name(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(ClientError::client("managed process name must not be empty"));
  }
  if (name.find('/') != std::string_view::npos) {
    return std::unexpected(ClientError::client("managed process name must not contain '/'"));
  }
  if (all_ascii_digits(name)) {
    return std::unexpected(ClientError::client(
        "managed process name must not be all digits; numeric strings are reserved for PID "
        "addressing"));
  }
  return {};
}

}  // namespace cloud::sdk
