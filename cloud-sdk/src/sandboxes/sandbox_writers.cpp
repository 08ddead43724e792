/*
 * Turns sandbox records and request structs into JSON for callers that work with finished text or
 * value trees. Single records, pages and most request bodies go straight to json::to_string, while
 * lists of sandboxes, snapshots and pools become a json::Value with sorted member order. The two
 * bodies that have no struct of their own are built by a small helper around one key and one
 * value. The functions keep no state, so they can be called in any order.
 */
#include "sandboxes/sandbox_writers.h"

#include "sandboxes/sandbox_tables.h"

namespace cloud::sdk {

namespace {

using json::ObjectOrder;
using json::Value;
using json::Writer;

// A body of one member.
template <class T>
std::string one_member(std::string_view key, const T& v) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key(key);
  json::write(w, v);
  w.end_object();
  return out;
}

}  // namespace

std::string sandbox_info_to_json(const SandboxInfo& s) { return json::to_string(s); }
// Passes ObjectOrder::Sorted, which sandbox_info_to_json does not, so code must not rely on both
// forms listing the members in the same order.
Value sandbox_info_to_value(std::span<const SandboxInfo> list) {
  return json::to_value(list, ObjectOrder::Sorted);
}
std::string archived_sandbox_to_json(const ArchivedSandboxInfo& a) { return json::to_string(a); }
std::string archived_sandboxes_page_to_json(const ListArchivedSandboxesResponse& page) {
  return json::to_string(page);
}

std::string create_sandbox_response_to_json(const CreateSandboxResponse& r) {
  return json::to_string(r);
}
std::string sandbox_accepted_to_json(const SandboxAccepted& r) { return json::to_string(r); }
std::string copy_sandbox_response_to_json(const CopySandboxResponse& r) {
  return json::to_string(r);
}

// Everything other than Memory yields "filesystem", so a new enumerator needs its own branch here
// and in parse_snapshot_type.
std::string_view snapshot_type_text(SnapshotType t) noexcept {
  return t == SnapshotType::Memory ? "memory" : "filesystem";
}

// The match is exact and case-sensitive: "Memory" or an empty text gives nullopt rather than a
// default type.
std::optional<SnapshotType> parse_snapshot_type(std::string_view text) noexcept {
  if (text == "memory") return SnapshotType::Memory;
  if (text == "filesystem") return SnapshotType::Filesystem;
  return std::nullopt;
}

std::string snapshot_info_to_json(const SnapshotInfo& s) { return json::to_string(s); }
Value snapshot_info_to_value(std::span<const SnapshotInfo> list) {
  return json::to_value(list, ObjectOrder::Sorted);
}
std::string create_snapshot_response_to_json(const CreateSnapshotResponse& r) {
  return json::to_string(r);
}

std::string sandbox_logs_response_to_json(const SandboxLogsResponse& r) {
  return json::to_string(r);
}
std::string sandbox_log_processes_to_json(const SandboxProcessLogFiltersResponse& r) {
  return json::to_string(r);
}

std::string sandbox_pool_info_to_json(const SandboxPoolInfo& p) { return json::to_string(p); }
Value sandbox_pool_info_to_value(std::span<const SandboxPoolInfo> list) {
  return json::to_value(list, ObjectOrder::Sorted);
}
std::string create_sandbox_pool_response_to_json(const CreateSandboxPoolResponse& r) {
  return json::to_string(r);
}

std::string create_sandbox_body(const CreateSandboxRequest& r) { return json::to_string(r); }
std::string update_sandbox_body(const UpdateSandboxRequest& r) { return json::to_string(r); }
std::string claim_sandbox_body(const ClaimSandboxRequest& r) { return json::to_string(r); }
std::string create_pool_body(const CreateSandboxPoolRequest& r) { return json::to_string(r); }
std::string update_pool_body(const UpdateSandboxPoolRequest& r) { return json::to_string(r); }

std::string snapshot_body(SnapshotType t) { return one_member("snapshot_type", t); }
std::string detach_file_system_body(std::string_view mount_path) {
  // The temporary string lives until one_member has returned, so the reference it takes stays
  // valid.
  return one_member("mount_path", std::string(mount_path));
}

}  // namespace cloud::sdk
