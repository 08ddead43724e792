#pragma once
// The one full sandbox record the C++ tests build on: every member in the
// order and the value form the record's writer uses. As it stands it is the
// written form of the smallest record the platform may send (id, namespace,
// status and resources); a test names only the members its point needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace cloud::testing {

struct SandboxMember {
  std::string_view key;
  std::string_view value;  // JSON text
};

inline constexpr SandboxMember kSandboxRecord[] = {
    {"sandbox_id", R"("sb-1")"},
    {"namespace", R"("ns")"},
    {"status", R"("running")"},
    {"image", "null"},
    {"resources", R"({"cpus":1.0,"memory_mb":512,"disk_mb":1024})"},
    {"timeout_secs", "null"},
    {"entrypoint", "null"},
    {"network_policy", "null"},
    {"pool_id", "null"},
    {"outcome", "null"},
    {"termination_reason", "null"},
    {"error_details", "null"},
    {"pending_reason", "null"},
    {"created_at", "null"},
    {"terminated_at", "null"},
    {"name", "null"},
    {"routing_hint", "null"},
    {"allow_unauthenticated_access", "false"},
    {"exposed_ports", "null"},
    {"ingress_endpoint", "null"},
    {"sandbox_url", "null"},
    {"file_systems", "[]"},
};

// The record's compact text with the named members' values (JSON text)
// replaced. A name the record has no member for fails the calling test: it
// would be a new member, not a change.
inline std::string sandbox_record(
    std::initializer_list<std::pair<std::string_view, std::string>> changes = {}) {
  for (const auto& [key, value] : changes)
    if (std::ranges::none_of(kSandboxRecord, [&](const SandboxMember& m) { return m.key == key; }))
      ADD_FAILURE() << "a sandbox record has no member " << key;
  std::string text = "{";
  for (const SandboxMember& m : kSandboxRecord) {
    std::string_view value = m.value;
    for (const auto& [key, changed] : changes)
      if (key == m.key) value = changed;
    if (text.size() > 1) text += ',';
    text.append("\"").append(m.key).append("\":").append(value);
  }
  return text + "}";
}

}  // namespace cloud::testing
