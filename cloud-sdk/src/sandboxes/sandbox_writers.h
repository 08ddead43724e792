#pragma once
// Text and list forms of the sandbox records, and the request bodies: each is
// its table's form (sandbox_tables.h), named here for the callers that do not
// include the tables.

#include <span>
#include <string>

#include "foundation/json/value.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

// Sandboxes.
std::string sandbox_info_to_json(const SandboxInfo& s);
json::Value sandbox_info_to_value(std::span<const SandboxInfo> list);
std::string archived_sandbox_to_json(const ArchivedSandboxInfo& a);
std::string archived_sandboxes_page_to_json(const ListArchivedSandboxesResponse& page);

// Creation, claim and copy answers.
std::string create_sandbox_response_to_json(const CreateSandboxResponse& r);
std::string sandbox_accepted_to_json(const SandboxAccepted& r);
std::string copy_sandbox_response_to_json(const CopySandboxResponse& r);

// Snapshots.
std::string snapshot_info_to_json(const SnapshotInfo& s);
json::Value snapshot_info_to_value(std::span<const SnapshotInfo> list);
std::string create_snapshot_response_to_json(const CreateSnapshotResponse& r);

// Logs.
std::string sandbox_logs_response_to_json(const SandboxLogsResponse& r);
std::string sandbox_log_processes_to_json(const SandboxProcessLogFiltersResponse& r);

// Pools.
std::string sandbox_pool_info_to_json(const SandboxPoolInfo& p);
json::Value sandbox_pool_info_to_value(std::span<const SandboxPoolInfo> list);
std::string create_sandbox_pool_response_to_json(const CreateSandboxPoolResponse& r);

// Request bodies.
std::string create_sandbox_body(const CreateSandboxRequest& r);
std::string update_sandbox_body(const UpdateSandboxRequest& r);
std::string claim_sandbox_body(const ClaimSandboxRequest& r);
std::string create_pool_body(const CreateSandboxPoolRequest& r);
std::string update_pool_body(const UpdateSandboxPoolRequest& r);
std::string snapshot_body(SnapshotType t);
std::string detach_file_system_body(std::string_view mount_path);

}  // namespace cloud::sdk
