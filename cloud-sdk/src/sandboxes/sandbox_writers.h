#pragma once
// Text and list forms of the sandbox records, and the request bodies.

#include <span>
#include <string>

#include "foundation/json/value.h"
#include "foundation/json/writer.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

// Pieces shared by several records.
void serialize_file_system_mount(json::Writer& w, const FileSystemMount& m);
void write_file_systems(json::Writer& w, std::span<const FileSystemMount> mounts);
void write_create_sandbox_resources(json::Writer& w, const CreateSandboxResources& r);
void write_container_resources(json::Writer& w, const ContainerResourcesInfo& r);
void serialize_network_policy(json::Writer& w, const NetworkConfig& n);
// The member "exposed_ports": null, or the port list.
void serialize_exposed_ports(json::Writer& w, const std::optional<std::vector<std::uint16_t>>& p);
// The member "snapshot_type": the type's text, or null.
void serialize_snapshot_type(json::Writer& w, std::optional<SnapshotType> t);
// The member "entrypoint" of a tree object: null, or an array of strings.
void serialize_entrypoint_value(json::Object& obj,
                                const std::optional<std::vector<std::string>>& entrypoint);

json::Value file_system_mount_to_value(const FileSystemMount& m);
json::Value container_resources_to_value(const ContainerResourcesInfo& r);
json::Value network_config_to_value(const NetworkConfig& n);

// Sandboxes.
std::string sandbox_info_to_json(const SandboxInfo& s);
void append_sandbox_info_members(json::Writer& w, const SandboxInfo& s);
json::Value sandbox_info_to_value(std::span<const SandboxInfo> list);
std::string archived_sandbox_to_json(const ArchivedSandboxInfo& a);
void archived_sandbox_to_json(std::string& out, const ArchivedSandboxInfo& a);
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
std::string uuid_text(const std::array<std::uint8_t, 16>& uuid);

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
