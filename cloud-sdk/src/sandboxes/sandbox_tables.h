#pragma once
// Reading tables of the sandbox records (JSON kit declarations). Included by
// code that decodes these records with the kit's templates.

#include <tuple>

#include "foundation/json/record.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

// Answer wrappers whose only member is a list.
struct ListSandboxesResponse {
  std::vector<SandboxInfo> sandboxes;
};
struct ListSnapshotsResponse {
  std::vector<SnapshotInfo> snapshots;
};
struct ListSandboxPoolsResponse {
  std::vector<SandboxPoolInfo> pools;
};

// A copy of a parsed value whose objects are sorted by key (last value wins).
json::Value sorted_json(const json::Value& v);
// "UUID parsing failed: {}" detail, or none when the text is a UUID.
bool parse_uuid(std::string_view text, std::array<std::uint8_t, 16>& out, std::string& problem);

}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Codec<sdk::AnyJson> {
  static bool read(TextReader& s, sdk::AnyJson& v) {
    return s.value_tree(v.value, ObjectOrder::Sorted);
  }
  static bool read(ValueReader& s, sdk::AnyJson& v) {
    v.value = sdk::sorted_json(*s.cur);
    return true;
  }
  static void write(Writer& w, const sdk::AnyJson& v) { w.value(v.value); }
};

using UuidBytes = std::array<std::uint8_t, 16>;
template <>
struct Codec<UuidBytes> {
  template <class Src>
  static bool read(Src& s, UuidBytes& v) {
    std::string text;
    if (!read_string(s, text)) return false;
    std::string problem;
    if (!sdk::parse_uuid(text, v, problem)) return fail_value(s, "UUID parsing failed: " + problem);
    return true;
  }
};

// A name and value pair, given as an array of exactly two strings.
template <>
struct Codec<std::pair<std::string, std::string>> {
  template <class Src>
  static bool read(Src& s, std::pair<std::string, std::string>& v) {
    std::vector<std::string> parts;
    if (!Codec<std::vector<std::string>>::read(s, parts)) return false;
    if (parts.size() != 2)
      return fail_value(s, detail::invalid_length(parts.size(), "a tuple of size 2"));
    v = {std::move(parts[0]), std::move(parts[1])};
    return true;
  }
};

template <>
struct Codec<sdk::ArchivedSandboxInfo> {
  static bool read(TextReader& s, sdk::ArchivedSandboxInfo& v);
  static bool read(ValueReader& s, sdk::ArchivedSandboxInfo& v);
};

template <>
struct Enum<sdk::SnapshotType> {
  static constexpr std::pair<std::string_view, sdk::SnapshotType> values[] = {
      {"memory", sdk::SnapshotType::Memory}, {"filesystem", sdk::SnapshotType::Filesystem}};
};

template <>
struct Enum<sdk::SandboxLogLevel> {
  static constexpr std::pair<std::string_view, sdk::SandboxLogLevel> values[] = {
      {"trace", sdk::SandboxLogLevel::Trace}, {"debug", sdk::SandboxLogLevel::Debug},
      {"info", sdk::SandboxLogLevel::Info},   {"warn", sdk::SandboxLogLevel::Warn},
      {"error", sdk::SandboxLogLevel::Error}, {"fatal", sdk::SandboxLogLevel::Fatal}};
};

#define CLOUD_F(T, m, key) json::field<&sdk::T::m>(key)

template <>
struct Record<sdk::FileSystemMount> {
  static constexpr std::string_view name = "struct FileSystemMount";
  static constexpr auto fields = std::tuple{
      CLOUD_F(FileSystemMount, file_system_id, "file_system_id"),
      CLOUD_F(FileSystemMount, mount_path, "mount_path"),
      CLOUD_F(FileSystemMount, read_only, "read_only").defaulted(),
      CLOUD_F(FileSystemMount, prefetch, "prefetch").defaulted(),
      CLOUD_F(FileSystemMount, snapshot_id, "snapshot_id"),
      CLOUD_F(FileSystemMount, owner, "owner"),
  };
};

template <>
struct Record<sdk::GPUResources> {
  static constexpr std::string_view name = "struct GPUResources";
  static constexpr auto fields = std::tuple{
      CLOUD_F(GPUResources, count, "count"),
      CLOUD_F(GPUResources, model, "model"),
  };
};

template <>
struct Record<sdk::CreateSandboxResources> {
  static constexpr std::string_view name = "struct CreateSandboxResources";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxResources, cpus, "cpus").defaulted(),
      CLOUD_F(CreateSandboxResources, memory_mb, "memory_mb").defaulted(),
      CLOUD_F(CreateSandboxResources, disk_mb, "disk_mb"),
      CLOUD_F(CreateSandboxResources, gpus, "gpus"),
  };
};

template <>
struct Record<sdk::ContainerResourcesInfo> {
  static constexpr std::string_view name = "struct ContainerResourcesInfo";
  static constexpr auto fields = std::tuple{
      CLOUD_F(ContainerResourcesInfo, cpus, "cpus"),
      CLOUD_F(ContainerResourcesInfo, memory_mb, "memory_mb"),
      CLOUD_F(ContainerResourcesInfo, disk_mb, "disk_mb"),
  };
};

template <>
struct Record<sdk::NetworkConfig> {
  static constexpr std::string_view name = "struct NetworkConfig";
  static constexpr auto fields = std::tuple{
      CLOUD_F(NetworkConfig, allow_internet_access, "allow_internet_access").defaulted(),
      CLOUD_F(NetworkConfig, allow_out, "allow_out").defaulted(),
      CLOUD_F(NetworkConfig, deny_out, "deny_out").defaulted(),
  };
};

template <>
struct Record<sdk::SandboxInfo> {
  static constexpr std::string_view name = "struct SandboxInfo";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxInfo, sandbox_id, "sandbox_id").alias("id"),
      CLOUD_F(SandboxInfo, namespace_, "namespace"),
      CLOUD_F(SandboxInfo, status, "status"),
      CLOUD_F(SandboxInfo, image, "image"),
      CLOUD_F(SandboxInfo, resources, "resources"),
      CLOUD_F(SandboxInfo, timeout_secs, "timeout_secs"),
      CLOUD_F(SandboxInfo, entrypoint, "entrypoint"),
      CLOUD_F(SandboxInfo, network_policy, "network_policy"),
      CLOUD_F(SandboxInfo, pool_id, "pool_id"),
      CLOUD_F(SandboxInfo, outcome, "outcome"),
      CLOUD_F(SandboxInfo, termination_reason, "termination_reason"),
      CLOUD_F(SandboxInfo, error_details, "error_details"),
      CLOUD_F(SandboxInfo, pending_reason, "pending_reason"),
      CLOUD_F(SandboxInfo, created_at, "created_at"),
      CLOUD_F(SandboxInfo, terminated_at, "terminated_at"),
      CLOUD_F(SandboxInfo, name, "name"),
      CLOUD_F(SandboxInfo, routing_hint, "routing_hint"),
      CLOUD_F(SandboxInfo, allow_unauthenticated_access, "allow_unauthenticated_access")
          .defaulted(),
      CLOUD_F(SandboxInfo, exposed_ports, "exposed_ports"),
      CLOUD_F(SandboxInfo, ingress_endpoint, "ingress_endpoint"),
      CLOUD_F(SandboxInfo, sandbox_url, "sandbox_url"),
      CLOUD_F(SandboxInfo, file_systems, "file_systems").defaulted(),
  };
};

template <>
struct Record<sdk::ListArchivedSandboxesResponse> {
  static constexpr std::string_view name = "struct ListArchivedSandboxesResponse";
  static constexpr json::Form form = json::Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      CLOUD_F(ListArchivedSandboxesResponse, sandboxes, "sandboxes"),
      CLOUD_F(ListArchivedSandboxesResponse, prev_cursor, "prev_cursor"),
      CLOUD_F(ListArchivedSandboxesResponse, next_cursor, "next_cursor"),
  };
};

template <>
struct Record<sdk::ListSandboxesResponse> {
  static constexpr std::string_view name = "struct ListSandboxesResponse";
  static constexpr auto fields = std::tuple{CLOUD_F(ListSandboxesResponse, sandboxes, "sandboxes")};
};

template <>
struct Record<sdk::CreateSandboxResponse> {
  static constexpr std::string_view name = "struct CreateSandboxResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxResponse, sandbox_id, "sandbox_id"),
      CLOUD_F(CreateSandboxResponse, status, "status"),
      CLOUD_F(CreateSandboxResponse, reason, "reason"),
      CLOUD_F(CreateSandboxResponse, routing_hint, "routing_hint"),
      CLOUD_F(CreateSandboxResponse, ingress_endpoint, "ingress_endpoint"),
      CLOUD_F(CreateSandboxResponse, sandbox_url, "sandbox_url"),
      CLOUD_F(CreateSandboxResponse, name, "name"),
      CLOUD_F(CreateSandboxResponse, termination_reason, "termination_reason"),
      CLOUD_F(CreateSandboxResponse, error_details, "error_details"),
  };
};

template <>
struct Record<sdk::SandboxAccepted> {
  static constexpr std::string_view name = "struct SandboxAccepted";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxAccepted, sandbox_id, "sandbox_id"),
      CLOUD_F(SandboxAccepted, name, "name"),
      CLOUD_F(SandboxAccepted, state, "state").alias("status").defaulted(),
      CLOUD_F(SandboxAccepted, pending_reason, "pending_reason"),
      CLOUD_F(SandboxAccepted, routing_hint, "routing_hint"),
      CLOUD_F(SandboxAccepted, ingress_endpoint, "ingress_endpoint"),
      CLOUD_F(SandboxAccepted, sandbox_url, "sandbox_url"),
      CLOUD_F(SandboxAccepted, reason, "reason"),
      CLOUD_F(SandboxAccepted, termination_reason, "termination_reason"),
      CLOUD_F(SandboxAccepted, error_details, "error_details"),
  };
};

template <>
struct Record<sdk::ClaimSandboxResponse> {
  static constexpr std::string_view name = "struct ClaimSandboxResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(ClaimSandboxResponse, sandbox_id, "sandbox_id"),
      CLOUD_F(ClaimSandboxResponse, status, "status"),
      CLOUD_F(ClaimSandboxResponse, reason, "reason"),
      CLOUD_F(ClaimSandboxResponse, routing_hint, "routing_hint"),
      CLOUD_F(ClaimSandboxResponse, ingress_endpoint, "ingress_endpoint"),
      CLOUD_F(ClaimSandboxResponse, sandbox_url, "sandbox_url"),
      CLOUD_F(ClaimSandboxResponse, name, "name"),
      CLOUD_F(ClaimSandboxResponse, termination_reason, "termination_reason"),
      CLOUD_F(ClaimSandboxResponse, error_details, "error_details"),
      CLOUD_F(ClaimSandboxResponse, claim_configuration_applied, "claim_configuration_applied"),
  };
};

template <>
struct Record<sdk::CopySandboxResponse> {
  static constexpr std::string_view name = "struct CopySandboxResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CopySandboxResponse, source_sandbox_id, "source_sandbox_id"),
      CLOUD_F(CopySandboxResponse, sandboxes, "sandboxes"),
  };
};

template <>
struct Record<sdk::SnapshotInfo> {
  static constexpr std::string_view name = "struct SnapshotInfo";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SnapshotInfo, snapshot_id, "snapshot_id").alias("id"),
      CLOUD_F(SnapshotInfo, namespace_, "namespace"),
      CLOUD_F(SnapshotInfo, sandbox_id, "sandbox_id"),
      CLOUD_F(SnapshotInfo, base_image, "base_image"),
      CLOUD_F(SnapshotInfo, status, "status"),
      CLOUD_F(SnapshotInfo, error, "error"),
      CLOUD_F(SnapshotInfo, snapshot_uri, "snapshot_uri"),
      CLOUD_F(SnapshotInfo, snapshot_format_version, "snapshot_format_version"),
      CLOUD_F(SnapshotInfo, size_bytes, "size_bytes"),
      CLOUD_F(SnapshotInfo, rootfs_disk_bytes, "rootfs_disk_bytes"),
      CLOUD_F(SnapshotInfo, snapshot_type, "snapshot_type"),
      CLOUD_F(SnapshotInfo, created_at, "created_at"),
  };
};

template <>
struct Record<sdk::ListSnapshotsResponse> {
  static constexpr std::string_view name = "struct ListSnapshotsResponse";
  static constexpr auto fields = std::tuple{CLOUD_F(ListSnapshotsResponse, snapshots, "snapshots")};
};

template <>
struct Record<sdk::CreateSnapshotResponse> {
  static constexpr std::string_view name = "struct CreateSnapshotResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSnapshotResponse, snapshot_id, "snapshot_id"),
      CLOUD_F(CreateSnapshotResponse, status, "status"),
  };
};

template <>
struct Record<sdk::SandboxLogSignal> {
  static constexpr std::string_view name = "struct SandboxLogSignal";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxLogSignal, timestamp, "timestamp"),
      CLOUD_F(SandboxLogSignal, uuid, "uuid"),
      CLOUD_F(SandboxLogSignal, namespace_, "namespace"),
      CLOUD_F(SandboxLogSignal, application, "application"),
      CLOUD_F(SandboxLogSignal, sandbox_id, "sandboxId"),
      CLOUD_F(SandboxLogSignal, resource_attributes, "resourceAttributes").defaulted(),
      CLOUD_F(SandboxLogSignal, body, "body"),
      CLOUD_F(SandboxLogSignal, log_attributes, "logAttributes"),
      CLOUD_F(SandboxLogSignal, allocations, "allocations").defaulted(),
      CLOUD_F(SandboxLogSignal, function_runs, "functionRuns").defaulted(),
      CLOUD_F(SandboxLogSignal, level, "level"),
      CLOUD_F(SandboxLogSignal, retention, "retention"),
  };
};

template <>
struct Record<sdk::SandboxLogsResponse> {
  static constexpr std::string_view name = "struct SandboxLogsResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxLogsResponse, logs, "logs"),
      CLOUD_F(SandboxLogsResponse, next_token, "nextToken"),
  };
};

template <>
struct Record<sdk::SandboxProcessLogFilter> {
  static constexpr std::string_view name = "struct SandboxProcessLogFilter";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxProcessLogFilter, process_id, "processId"),
      CLOUD_F(SandboxProcessLogFilter, process_pid, "processPid"),
      CLOUD_F(SandboxProcessLogFilter, process_command, "processCommand"),
      CLOUD_F(SandboxProcessLogFilter, process_managed_id, "processManagedId"),
      CLOUD_F(SandboxProcessLogFilter, process_managed_name, "processManagedName"),
      CLOUD_F(SandboxProcessLogFilter, first_seen, "firstSeen"),
      CLOUD_F(SandboxProcessLogFilter, last_seen, "lastSeen"),
      CLOUD_F(SandboxProcessLogFilter, log_count, "logCount"),
  };
};

template <>
struct Record<sdk::SandboxProcessLogFiltersResponse> {
  static constexpr std::string_view name = "struct SandboxProcessLogFiltersResponse";
  static constexpr auto fields =
      std::tuple{CLOUD_F(SandboxProcessLogFiltersResponse, processes, "processes")};
};

template <>
struct Record<sdk::PoolContainerInfo> {
  static constexpr std::string_view name = "struct PoolContainerInfo";
  static constexpr auto fields = std::tuple{
      CLOUD_F(PoolContainerInfo, id, "id"),
      CLOUD_F(PoolContainerInfo, state, "state"),
      CLOUD_F(PoolContainerInfo, sandbox_id, "sandbox_id"),
      CLOUD_F(PoolContainerInfo, executor_id, "executor_id"),
  };
};

template <>
struct Record<sdk::SandboxPoolInfo> {
  static constexpr std::string_view name = "struct SandboxPoolInfo";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxPoolInfo, pool_id, "pool_id").alias("id"),
      CLOUD_F(SandboxPoolInfo, namespace_, "namespace"),
      CLOUD_F(SandboxPoolInfo, image, "image"),
      CLOUD_F(SandboxPoolInfo, resources, "resources"),
      CLOUD_F(SandboxPoolInfo, timeout_secs, "timeout_secs").defaulted(),
      CLOUD_F(SandboxPoolInfo, entrypoint, "entrypoint"),
      CLOUD_F(SandboxPoolInfo, max_containers, "max_containers"),
      CLOUD_F(SandboxPoolInfo, warm_containers, "warm_containers"),
      CLOUD_F(SandboxPoolInfo, network_policy, "network_policy"),
      CLOUD_F(SandboxPoolInfo, containers, "containers"),
      CLOUD_F(SandboxPoolInfo, created_at, "created_at"),
      CLOUD_F(SandboxPoolInfo, updated_at, "updated_at"),
  };
};

template <>
struct Record<sdk::ListSandboxPoolsResponse> {
  static constexpr std::string_view name = "struct ListSandboxPoolsResponse";
  static constexpr auto fields = std::tuple{CLOUD_F(ListSandboxPoolsResponse, pools, "pools")};
};

template <>
struct Record<sdk::CreateSandboxPoolResponse> {
  static constexpr std::string_view name = "struct CreateSandboxPoolResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxPoolResponse, pool_id, "pool_id"),
      CLOUD_F(CreateSandboxPoolResponse, namespace_, "namespace"),
  };
};

template <>
struct Record<sdk::CreateSandboxRequest> {
  static constexpr std::string_view name = "struct CreateSandboxRequest";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxRequest, image, "image"),
      CLOUD_F(CreateSandboxRequest, resources, "resources").defaulted(),
      CLOUD_F(CreateSandboxRequest, timeout_secs, "timeout_secs"),
      CLOUD_F(CreateSandboxRequest, entrypoint, "entrypoint"),
      CLOUD_F(CreateSandboxRequest, network, "network"),
      CLOUD_F(CreateSandboxRequest, snapshot_id, "snapshot_id"),
      CLOUD_F(CreateSandboxRequest, name, "name"),
      CLOUD_F(CreateSandboxRequest, file_systems, "file_systems").defaulted(),
      CLOUD_F(CreateSandboxRequest, wait, "wait"),
      CLOUD_F(CreateSandboxRequest, max_pending_secs, "max_pending_secs"),
  };
};

template <>
struct Record<sdk::UpdateSandboxRequest> {
  static constexpr std::string_view name = "struct UpdateSandboxRequest";
  // In the array form only the network may be left out.
  static constexpr std::size_t positional_minimum = 3;
  static constexpr auto fields = std::tuple{
      CLOUD_F(UpdateSandboxRequest, name, "name"),
      CLOUD_F(UpdateSandboxRequest, allow_unauthenticated_access, "allow_unauthenticated_access"),
      CLOUD_F(UpdateSandboxRequest, exposed_ports, "exposed_ports"),
      CLOUD_F(UpdateSandboxRequest, network, "network"),
  };
};

template <>
struct Record<sdk::GetSandboxLogsRequest> {
  static constexpr std::string_view name = "struct GetSandboxLogsRequest";
  // The array form holds all seven values.
  static constexpr std::size_t positional_minimum = 7;
  static constexpr auto fields = std::tuple{
      CLOUD_F(GetSandboxLogsRequest, sandbox_id, "sandbox_id"),
      CLOUD_F(GetSandboxLogsRequest, levels, "levels"),
      CLOUD_F(GetSandboxLogsRequest, process_ids, "process_ids"),
      CLOUD_F(GetSandboxLogsRequest, next_token, "next_token"),
      CLOUD_F(GetSandboxLogsRequest, head, "head"),
      CLOUD_F(GetSandboxLogsRequest, tail, "tail"),
      CLOUD_F(GetSandboxLogsRequest, body, "body"),
  };
};

template <>
struct Record<sdk::ClaimSandboxRequest> {
  static constexpr std::string_view name = "struct ClaimSandboxRequest";
  static constexpr auto fields =
      std::tuple{CLOUD_F(ClaimSandboxRequest, file_systems, "file_systems").defaulted()};
};

// Both pool payloads are read through this one shape.
template <>
struct Record<sdk::UpdateSandboxPoolRequest> {
  static constexpr std::string_view name = "struct Wire";
  static constexpr auto fields = std::tuple{
      CLOUD_F(UpdateSandboxPoolRequest, image, "image"),
      CLOUD_F(UpdateSandboxPoolRequest, resources, "resources"),
      CLOUD_F(UpdateSandboxPoolRequest, timeout_secs, "timeout_secs").defaulted(),
      CLOUD_F(UpdateSandboxPoolRequest, entrypoint, "entrypoint"),
      CLOUD_F(UpdateSandboxPoolRequest, max_containers, "max_containers"),
      CLOUD_F(UpdateSandboxPoolRequest, warm_containers, "warm_containers"),
      CLOUD_F(UpdateSandboxPoolRequest, network, "network"),
  };
};

#undef CLOUD_F

}  // namespace cloud::json
