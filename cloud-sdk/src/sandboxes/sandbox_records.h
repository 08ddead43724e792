/*
 * Holds the sandbox API's answers and request payloads as plain values that compare member by
 * member, with almost no logic of their own. Larger records nest smaller ones: a pool carries its
 * resources, network config and containers, and a copy answer carries one creation answer per new
 * sandbox. Reading and writing are declared apart from the types, in tables that point at these
 * members, so renaming or retyping a member also means changing its table entry. An empty optional
 * means that no value was given, which differs from an empty string, an empty list or zero.
 */
#pragma once
// Records of the sandbox API and the request payloads that Python hands in.
//
// Readers take JSON text and fail with the JSON kit's error (message and
// position) and the path of the failing value. Each record is described once,
// by its table (sandbox_tables.h): the text form keeps field order, the list
// form is the table's value tree with sorted keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json/error.h"
#include "foundation/json/value.h"
#include <expected>

namespace cloud::sdk {

// Result of a record reader: the record, or the reader's error with the path
// of the value at which it failed.
template <class T>
using DecodeResult = std::expected<T, json::PathError>;

// A JSON value kept as the server sent it; objects inside it are kept sorted
// by key bytes, a repeated key keeping its last value.
struct AnyJson {
  // Sorting makes equality independent of the order in which keys arrived: {"b":2,"a":1} and
  // {"a":1,"b":2} give the same tree.
  json::Value value;
  bool operator==(const AnyJson&) const = default;
};

// Three states: absent (no key), null, or a value.
template <class T>
using Tristate = std::optional<std::optional<T>>;

// ---- mounts, resources, network policy ----

struct FileSystemMount {
  std::string file_system_id;
  std::string mount_path;
  // Both flags start as false, and false is left out when the mount is written, so a plain mount
  // is sent with just its id and path.
  bool read_only = false;
  bool prefetch = false;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> owner;
  bool operator==(const FileSystemMount&) const = default;
};

// One entry of a GPU request; CreateSandboxResources holds a list of them, so a request can name
// several models with a count for each.
struct GPUResources {
  std::uint32_t count = 0;
  std::string model;
  bool operator==(const GPUResources&) const = default;
};

// Requested resources; cpus -1.0 and memory_mb -1 mean "not set".
struct CreateSandboxResources {
  // The marker is tested with exact equality, which holds because -1.0 has an exact double
  // representation. Zero is not the marker and counts as a set value.
  double cpus = -1.0;
  std::int64_t memory_mb = -1;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::vector<GPUResources>> gpus;
  // One set member is enough: memory_mb 512 with the rest untouched gives true. An empty gpus list
  // also counts as set, because the test is has_value() and not the length. The negated result
  // decides whether a creation request writes its resources at all.
  bool any_set() const noexcept {
    return cpus != -1.0 || memory_mb != -1 || disk_mb.has_value() || gpus.has_value();
  }
  bool operator==(const CreateSandboxResources&) const = default;
};

// Resources as the platform reports them.
struct ContainerResourcesInfo {
  // Here the starting values are plain zeros; the -1 markers of CreateSandboxResources have no
  // meaning in this type.
  double cpus = 0;
  std::int64_t memory_mb = 0;
  std::int64_t disk_mb = 0;
  bool operator==(const ContainerResourcesInfo&) const = default;
};

struct NetworkConfig {
  // A default-built config has internet access on and both lists empty, so code that builds one to
  // restrict a sandbox must change this flag or fill a list.
  bool allow_internet_access = true;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;
  bool operator==(const NetworkConfig&) const = default;
};

// ---- sandbox records ----

struct SandboxInfo {
  std::string sandbox_id;
  // The trailing underscore is there because namespace is a C++ keyword; the JSON key is
  // "namespace".
  std::string namespace_;
  std::string status;
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network_policy;
  std::optional<std::string> pool_id;
  std::optional<std::string> outcome;
  std::optional<std::string> termination_reason;
  // Kept as a raw tree, so the details may have whatever shape the server chooses without the
  // record failing to read.
  std::optional<AnyJson> error_details;
  std::optional<std::string> pending_reason;
  // The times stay raw JSON too: no format is checked here, and code that needs a point in time
  // must interpret the value itself.
  std::optional<AnyJson> created_at;
  std::optional<AnyJson> terminated_at;
  std::optional<std::string> name;
  std::optional<std::string> routing_hint;
  bool allow_unauthenticated_access = false;
  // Sixteen bits cover exactly the port range 0 to 65535. An empty optional means no list was
  // given, while an empty list is a list without ports.
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::vector<FileSystemMount> file_systems;
  bool operator==(const SandboxInfo&) const = default;
};

// Nested in C++ but flat in JSON: the sandbox's keys and archived_at share one object.
struct ArchivedSandboxInfo {
  SandboxInfo sandbox;
  std::uint64_t archived_at = 0;
  bool operator==(const ArchivedSandboxInfo&) const = default;
};

struct ListArchivedSandboxesResponse {
  std::vector<ArchivedSandboxInfo> sandboxes;
  std::optional<std::string> prev_cursor;
  std::optional<std::string> next_cursor;
  bool operator==(const ListArchivedSandboxesResponse&) const = default;
};

// ---- creation, claim and copy answers ----

struct CreateSandboxResponse {
  std::string sandbox_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> routing_hint;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::optional<std::string> name;
  std::optional<std::string> termination_reason;
  std::optional<AnyJson> error_details;
  bool operator==(const CreateSandboxResponse&) const = default;
};

// Close to CreateSandboxResponse, but the progress text is called state here and a pending_reason
// can come with it.
struct SandboxAccepted {
  std::string sandbox_id;
  std::optional<std::string> name;
  // A fresh record counts as pending. The table lets the key be missing and also takes it under
  // the name "status".
  std::string state = "pending";
  std::optional<std::string> pending_reason;
  std::optional<std::string> routing_hint;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::optional<std::string> reason;
  std::optional<std::string> termination_reason;
  std::optional<AnyJson> error_details;
  bool operator==(const SandboxAccepted&) const = default;
};

// The creation answer's members at the top level, plus the acknowledgement.
struct ClaimSandboxResponse : CreateSandboxResponse {
  // Optional so that an answer without the acknowledgement stays distinct from an explicit false.
  std::optional<bool> claim_configuration_applied;
  // Gives a reference into this object, valid only as long as the object lives. Copying the result
  // into a CreateSandboxResponse drops the acknowledgement.
  const CreateSandboxResponse& creation() const { return *this; }
  // The defaulted comparison covers the inherited creation part first and then the
  // acknowledgement.
  bool operator==(const ClaimSandboxResponse&) const = default;
};

struct CopySandboxResponse {
  std::string source_sandbox_id;
  std::vector<CreateSandboxResponse> sandboxes;
  bool operator==(const CopySandboxResponse&) const = default;
};

// ---- snapshots ----

enum class SnapshotType : std::uint8_t { Memory, Filesystem };
std::string_view snapshot_type_text(SnapshotType t) noexcept;
// Unknown text is reported through an empty optional, so the caller decides whether that is an
// error.
std::optional<SnapshotType> parse_snapshot_type(std::string_view text) noexcept;

struct SnapshotInfo {
  std::string snapshot_id;
  std::string namespace_;
  std::string sandbox_id;
  std::optional<std::string> base_image;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_format_version;
  // Signed, while rootfs_disk_bytes is unsigned. Comparing the two directly converts this one, so
  // -1 would turn into 2^64 - 1.
  std::optional<std::int64_t> size_bytes;
  std::optional<std::uint64_t> rootfs_disk_bytes;
  std::optional<SnapshotType> snapshot_type;
  std::optional<AnyJson> created_at;
  bool operator==(const SnapshotInfo&) const = default;
};

struct CreateSnapshotResponse {
  std::string snapshot_id;
  std::string status;
  bool operator==(const CreateSnapshotResponse&) const = default;
};

// ---- logs ----

enum class SandboxLogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Fatal };
// Indexed by the enumerator's value: Warn is 3, so its name is "warn" and its code below is 4. The
// order must match the enum, and a level inserted in the middle would shift the codes of those
// after it.
inline constexpr std::array<std::string_view, 6> kSandboxLogLevelNames = {
    "trace", "debug", "info", "warn", "error", "fatal"};
// The code the log service is sent: trace 1 .. fatal 6.
inline int sandbox_log_level_code(SandboxLogLevel l) noexcept { return static_cast<int>(l) + 1; }

struct SandboxLogSignal {
  std::uint64_t timestamp = 0;
  // The raw bytes; in JSON the id is text, converted by the codec in sandbox_tables.h.
  std::array<std::uint8_t, 16> uuid{};
  std::string namespace_;
  std::string application;
  std::optional<std::string> sandbox_id;
  // A list of pairs and not a map, so it can hold repeated names and keeps their order.
  std::vector<std::pair<std::string, std::string>> resource_attributes;
  std::string body;
  std::string log_attributes;
  std::vector<std::string> allocations;
  std::vector<std::string> function_runs;
  // A plain number and not SandboxLogLevel, so a value outside 1 to 6 can still be stored.
  std::optional<std::int8_t> level;
  std::optional<std::int8_t> retention;
  bool operator==(const SandboxLogSignal&) const = default;
};

struct SandboxLogsResponse {
  std::vector<SandboxLogSignal> logs;
  std::optional<std::string> next_token;
  bool operator==(const SandboxLogsResponse&) const = default;
};

struct SandboxProcessLogFilter {
  std::string process_id;
  // Kept as text; no numeric check is made on it here.
  std::string process_pid;
  std::string process_command;
  std::string process_managed_id;
  std::string process_managed_name;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::uint64_t log_count = 0;
  bool operator==(const SandboxProcessLogFilter&) const = default;
};

struct SandboxProcessLogFiltersResponse {
  std::vector<SandboxProcessLogFilter> processes;
  bool operator==(const SandboxProcessLogFiltersResponse&) const = default;
};

// ---- pools ----

struct PoolContainerInfo {
  std::string id;
  std::string state;
  std::optional<std::string> sandbox_id;
  std::string executor_id;
  bool operator==(const PoolContainerInfo&) const = default;
};

struct SandboxPoolInfo {
  std::string pool_id;
  std::string namespace_;
  std::string image;
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  std::optional<NetworkConfig> network_policy;
  // An empty optional means the answer gave no container list; an empty vector means it gave one
  // with no entries.
  std::optional<std::vector<PoolContainerInfo>> containers;
  std::optional<AnyJson> created_at;
  std::optional<AnyJson> updated_at;
  bool operator==(const SandboxPoolInfo&) const = default;
};

struct CreateSandboxPoolResponse {
  std::string pool_id;
  std::string namespace_;
  bool operator==(const CreateSandboxPoolResponse&) const = default;
};

// ---- requests from Python ----

struct CreateSandboxRequest {
  std::optional<std::string> image;
  CreateSandboxResources resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  // A plain optional is enough for creation, as there is no earlier policy that null would have to
  // clear; compare UpdateSandboxRequest.
  std::optional<NetworkConfig> network;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> name;
  std::vector<FileSystemMount> file_systems;
  std::optional<bool> wait;
  std::optional<std::uint64_t> max_pending_secs;
  bool operator==(const CreateSandboxRequest&) const = default;
};

struct UpdateSandboxRequest {
  std::optional<std::string> name;
  std::optional<bool> allow_unauthenticated_access;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  // An empty outer optional means the key was absent, a filled outer with an empty inner one means
  // null, and both filled means a config. Testing has_value() alone therefore also passes for
  // null, so check the inner optional before using the config.
  Tristate<NetworkConfig> network;
  bool operator==(const UpdateSandboxRequest&) const = default;
};

struct GetSandboxLogsRequest {
  std::string sandbox_id;
  std::vector<SandboxLogLevel> levels;
  std::vector<std::string> process_ids;
  std::optional<std::string> next_token;
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> body;
  bool operator==(const GetSandboxLogsRequest&) const = default;
};

struct ClaimSandboxRequest {
  std::vector<FileSystemMount> file_systems;
  bool operator==(const ClaimSandboxRequest&) const = default;
};

// What creating and updating a pool both give.
struct SandboxPoolSettings {
  std::optional<std::string> image;
  CreateSandboxResources resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  bool operator==(const SandboxPoolSettings&) const = default;
};

// Differs from the update payload only in the type of network: creation keeps two states, an
// update three.
struct CreateSandboxPoolRequest : SandboxPoolSettings {
  std::optional<NetworkConfig> network;
  bool operator==(const CreateSandboxPoolRequest&) const = default;
};

struct UpdateSandboxPoolRequest : SandboxPoolSettings {
  Tristate<NetworkConfig> network;
  bool operator==(const UpdateSandboxPoolRequest&) const = default;
};

}  // namespace cloud::sdk
