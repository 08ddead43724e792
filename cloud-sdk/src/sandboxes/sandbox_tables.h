/*
 * Maps the sandbox records to JSON through specializations that the kit's templates pick by type
 * at compile time. A Record lists members with their keys and rules, an Enum pairs texts with
 * enumerators, and a Codec handles a type that needs its own code. Nested records and lists are
 * resolved through the specialization of the inner type, so a change to one table shows wherever
 * that record is used. Tuple order is the order of the written text and of the array form. Tables
 * that reuse another table's fields must come after it.
 */
#pragma once
// Tables of the sandbox records (JSON kit declarations): how each is read,
// written in field order and listed as a sorted tree. Included by code that
// reads or writes these records with the kit's templates.

#include <tuple>

#include "foundation/codec/uuid.h"
#include "foundation/json/record.h"
#include "sandboxes/sandbox_readers.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

// Answer wrappers whose only member is a list.
struct ListSandboxesResponse {
  // Gives the object around the list a type of its own, so {"sandboxes":[...]} is read by the same
  // templates as the other records.
  std::vector<SandboxInfo> sandboxes;
};
struct ListSnapshotsResponse {
  std::vector<SnapshotInfo> snapshots;
};
struct ListSandboxPoolsResponse {
  std::vector<SandboxPoolInfo> pools;
};

// Values the written forms leave out: the "not set" requested resources, an
// unrequested mount flag.
inline bool unset_cpus(const double& v) { return v == -1.0; }
// Zero passes as a real value and is written; only the exact marker -1 is dropped.
inline bool unset_memory(const std::int64_t& v) { return v == -1; }
// Follows any_set(), so an empty gpus list is enough to keep the resources in the request.
inline bool no_resources(const CreateSandboxResources& r) { return !r.any_set(); }
inline bool is_false(const bool& v) { return !v; }

}  // namespace cloud::sdk

namespace cloud::json {

// Reads raw JSON from either source, text or an existing tree, and ends with the same sorted form,
// so values from both can be compared.
template <>
struct Codec<sdk::AnyJson> {
  // Sorting happens while the text is parsed, and a syntax error is passed on through the result.
  static bool read(TextReader& s, sdk::AnyJson& v) {
    return s.value_tree(v.value, ObjectOrder::Sorted);
  }
  // The tree at the cursor is copied first and the copy is sorted, so the caller's tree keeps its
  // own order. The source is already a valid tree, so there is nothing to reject and the result is
  // true.
  static bool read(ValueReader& s, sdk::AnyJson& v) {
    v.value = *s.cur;
    sort_objects(v.value);
    return true;
  }
  // Writes the tree as it stands; keys come out sorted because reading sorted them. A tree
  // assembled by hand must be sorted before it gets here.
  static void write(Writer& w, const sdk::AnyJson& v) { w.value(v.value); }
  // The requested order is ignored, since a value that was read is already sorted.
  static Value to_value(const sdk::AnyJson& v, ObjectOrder) { return v.value; }
};

using UuidBytes = std::array<std::uint8_t, 16>;
// UuidBytes is an alias and not a new type, so this codec applies to every 16-byte std::array of
// std::uint8_t read or written through the kit. Another member of that type with a different
// meaning would need a type of its own.
template <>
struct Codec<UuidBytes> {
  // One template serves both the text reader and the value reader, because read_string and
  // fail_value take either source.
  template <class Src>
  static bool read(Src& s, UuidBytes& v) {
    std::string text;
    // The failed string read has already given its reason, so it is passed on without a second
    // message.
    if (!read_string(s, text)) return false;
    auto uuid = codec::parse_plain_uuid(text);
    // Text that is a string but no UUID fails here, with the parser's own reason appended to the
    // prefix.
    if (!uuid) return fail_value(s, "UUID parsing failed: " + uuid.error());
    // Reached only after a successful parse, so a failure leaves the previous bytes in v
    // untouched.
    v = uuid->bytes;
    return true;
  }
  static void write(Writer& w, const UuidBytes& v) { w.string(codec::Uuid{v}.to_string()); }
};

// The texts are the JSON spelling of the enumerators. A new snapshot type needs a pair here before
// it can be read or written.
template <>
struct Enum<sdk::SnapshotType> {
  static constexpr std::pair<std::string_view, sdk::SnapshotType> values[] = {
      {"memory", sdk::SnapshotType::Memory}, {"filesystem", sdk::SnapshotType::Filesystem}};
};

// Repeats the spellings of kSandboxLogLevelNames; the two lists must be changed together, or a
// level would have one name in JSON and another elsewhere.
template <>
struct Enum<sdk::SandboxLogLevel> {
  static constexpr std::pair<std::string_view, sdk::SandboxLogLevel> values[] = {
      {"trace", sdk::SandboxLogLevel::Trace}, {"debug", sdk::SandboxLogLevel::Debug},
      {"info", sdk::SandboxLogLevel::Info},   {"warn", sdk::SandboxLogLevel::Warn},
      {"error", sdk::SandboxLogLevel::Error}, {"fatal", sdk::SandboxLogLevel::Fatal}};
};

// Pastes T after sdk::, so the tables can name records without their namespace, and passes the
// member pointer as a template argument. Member and key are given separately because they can
// differ, as with namespace_ and "namespace". The macro is undefined at the end so that it does
// not leak into including code.
#define CLOUD_F(T, m, key) json::field<&sdk::T::m>(key)

// The id and the path are required. A mount with both flags false and no snapshot or owner is
// written with those two keys alone.
template <>
struct Record<sdk::FileSystemMount> {
  static constexpr std::string_view name = "struct FileSystemMount";
  static constexpr auto fields = std::tuple{
      CLOUD_F(FileSystemMount, file_system_id, "file_system_id"),
      CLOUD_F(FileSystemMount, mount_path, "mount_path"),
      CLOUD_F(FileSystemMount, read_only, "read_only").defaulted().omit_when(sdk::is_false),
      CLOUD_F(FileSystemMount, prefetch, "prefetch").defaulted().omit_when(sdk::is_false),
      CLOUD_F(FileSystemMount, snapshot_id, "snapshot_id").omit_if_absent(),
      CLOUD_F(FileSystemMount, owner, "owner").omit_if_absent(),
  };
};

// Neither key has a default, so a GPU entry must give both its count and its model.
template <>
struct Record<sdk::GPUResources> {
  static constexpr std::string_view name = "struct GPUResources";
  static constexpr auto fields = std::tuple{
      CLOUD_F(GPUResources, count, "count"),
      CLOUD_F(GPUResources, model, "model"),
  };
};

// The defaults and the omit rules work as a pair: a missing key leaves the member "not set", and a
// "not set" member is not written. With cpus 2.0 and the rest untouched, the single key "cpus"
// comes out. A caller who passes -1 explicitly gets the same result as one who leaves the key out.
template <>
struct Record<sdk::CreateSandboxResources> {
  static constexpr std::string_view name = "struct CreateSandboxResources";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxResources, cpus, "cpus").defaulted().omit_when(sdk::unset_cpus),
      CLOUD_F(CreateSandboxResources, memory_mb, "memory_mb").defaulted().omit_when(sdk::unset_memory),
      CLOUD_F(CreateSandboxResources, disk_mb, "disk_mb").omit_if_absent(),
      CLOUD_F(CreateSandboxResources, gpus, "gpus").omit_if_absent(),
  };
};

// These keys have neither defaults nor omit rules: a report must hold all three, and zeros are
// written out.
template <>
struct Record<sdk::ContainerResourcesInfo> {
  static constexpr std::string_view name = "struct ContainerResourcesInfo";
  static constexpr auto fields = std::tuple{
      CLOUD_F(ContainerResourcesInfo, cpus, "cpus"),
      CLOUD_F(ContainerResourcesInfo, memory_mb, "memory_mb"),
      CLOUD_F(ContainerResourcesInfo, disk_mb, "disk_mb"),
  };
};

// Keys may be missing on reading, but there are no omit rules, so the flag and both lists are
// written even at their defaults. That way the text states the policy in full and a false flag is
// never lost.
template <>
struct Record<sdk::NetworkConfig> {
  static constexpr std::string_view name = "struct NetworkConfig";
  static constexpr auto fields = std::tuple{
      CLOUD_F(NetworkConfig, allow_internet_access, "allow_internet_access").defaulted(),
      CLOUD_F(NetworkConfig, allow_out, "allow_out").defaulted(),
      CLOUD_F(NetworkConfig, deny_out, "deny_out").defaulted(),
  };
};

// Empty optionals have no omit rule here, unlike in the creation answer, so the written record
// keeps the same set of keys whatever is filled in. The id is also accepted as "id" but is written
// as "sandbox_id". The access flag and the mounts may be missing from an answer; the other members
// that are not optional may not.
template <>
struct Record<sdk::SandboxInfo> {
  static constexpr std::string_view name = "struct SandboxInfo";
  static constexpr std::size_t reserve = 1024;  // a typical record, written without regrowing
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

// The sandbox's members and "archived_at" last; "archived_at" is read first,
// then the other keys as the sandbox, whose own rules apply unchanged.
template <>
struct Record<sdk::ArchivedSandboxInfo> {
  // Takes its text from sandbox_readers.h, where the other tables spell out their own name.
  static constexpr std::string_view name = sdk::describe_expected_archived_sandbox_info;
  // Flattening reuses the SandboxInfo table, so a key added there appears in archived records
  // without a change here. For the same reason that table must not gain a key called
  // "archived_at".
  static constexpr auto fields = std::tuple{
      json::flatten<&sdk::ArchivedSandboxInfo::sandbox>(),
      CLOUD_F(ArchivedSandboxInfo, archived_at, "archived_at"),
  };
};

template <>
struct Record<sdk::ListArchivedSandboxesResponse> {
  static constexpr std::string_view name = "struct ListArchivedSandboxesResponse";
  // Accepts a JSON object alone; the other tables here leave the form at the kit's default.
  static constexpr json::Form form = json::Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      CLOUD_F(ListArchivedSandboxesResponse, sandboxes, "sandboxes"),
      CLOUD_F(ListArchivedSandboxesResponse, prev_cursor, "prev_cursor"),
      CLOUD_F(ListArchivedSandboxesResponse, next_cursor, "next_cursor"),
  };
};

// The list has no default, so an answer without "sandboxes" is an error and not an empty list.
template <>
struct Record<sdk::ListSandboxesResponse> {
  static constexpr std::string_view name = "struct ListSandboxesResponse";
  static constexpr auto fields = std::tuple{CLOUD_F(ListSandboxesResponse, sandboxes, "sandboxes")};
};

// Optional members are dropped when empty, so an answer that has just the id and status is written
// with two keys. ClaimSandboxResponse copies this tuple, so changes here also alter the claim
// answer.
template <>
struct Record<sdk::CreateSandboxResponse> {
  static constexpr std::string_view name = "struct CreateSandboxResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxResponse, sandbox_id, "sandbox_id"),
      CLOUD_F(CreateSandboxResponse, status, "status"),
      CLOUD_F(CreateSandboxResponse, reason, "reason").omit_if_absent(),
      CLOUD_F(CreateSandboxResponse, routing_hint, "routing_hint").omit_if_absent(),
      CLOUD_F(CreateSandboxResponse, ingress_endpoint, "ingress_endpoint").omit_if_absent(),
      CLOUD_F(CreateSandboxResponse, sandbox_url, "sandbox_url").omit_if_absent(),
      CLOUD_F(CreateSandboxResponse, name, "name").omit_if_absent(),
      CLOUD_F(CreateSandboxResponse, termination_reason, "termination_reason").omit_if_absent(),
      CLOUD_F(CreateSandboxResponse, error_details, "error_details").omit_if_absent(),
  };
};

// Reads the progress text from "state" or "status" and writes it as "state". With the default, an
// answer holding nothing but "sandbox_id" is still accepted.
template <>
struct Record<sdk::SandboxAccepted> {
  static constexpr std::string_view name = "struct SandboxAccepted";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxAccepted, sandbox_id, "sandbox_id"),
      CLOUD_F(SandboxAccepted, name, "name").omit_if_absent(),
      CLOUD_F(SandboxAccepted, state, "state").alias("status").defaulted(),
      CLOUD_F(SandboxAccepted, pending_reason, "pending_reason").omit_if_absent(),
      CLOUD_F(SandboxAccepted, routing_hint, "routing_hint").omit_if_absent(),
      CLOUD_F(SandboxAccepted, ingress_endpoint, "ingress_endpoint").omit_if_absent(),
      CLOUD_F(SandboxAccepted, sandbox_url, "sandbox_url").omit_if_absent(),
      CLOUD_F(SandboxAccepted, reason, "reason").omit_if_absent(),
      CLOUD_F(SandboxAccepted, termination_reason, "termination_reason").omit_if_absent(),
      CLOUD_F(SandboxAccepted, error_details, "error_details").omit_if_absent(),
  };
};

// Appends the acknowledgement to the creation fields; the base class's member pointers also work
// on the derived record. The acknowledgement has no omit rule, in contrast to the optional members
// before it. Record<CreateSandboxResponse> has to be specialized above this point, as its fields
// are needed right here.
template <>
struct Record<sdk::ClaimSandboxResponse> {
  static constexpr std::string_view name = "struct ClaimSandboxResponse";
  static constexpr auto fields = std::tuple_cat(
      Record<sdk::CreateSandboxResponse>::fields,
      std::tuple{CLOUD_F(ClaimSandboxResponse, claim_configuration_applied,
                         "claim_configuration_applied")});
};

// Each list element goes through the CreateSandboxResponse table, so its omit rules hold inside
// the list as well.
template <>
struct Record<sdk::CopySandboxResponse> {
  static constexpr std::string_view name = "struct CopySandboxResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CopySandboxResponse, source_sandbox_id, "source_sandbox_id"),
      CLOUD_F(CopySandboxResponse, sandboxes, "sandboxes"),
  };
};

// "id" stands for the snapshot's own id; the sandbox it belongs to is read from "sandbox_id"
// alone. The type text goes through the Enum table above, and empty optionals have no omit rule.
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

// Both keys are required, and there is no "id" alias as in SnapshotInfo.
template <>
struct Record<sdk::CreateSnapshotResponse> {
  static constexpr std::string_view name = "struct CreateSnapshotResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSnapshotResponse, snapshot_id, "snapshot_id"),
      CLOUD_F(CreateSnapshotResponse, status, "status"),
  };
};

// The log records use camelCase keys, such as "sandboxId" for sandbox_id, so the key text cannot
// be derived from the member name. The three list members may be missing and then stay empty,
// while the attributes text and the body are required. The uuid member is handled by the UuidBytes
// codec.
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

// The token is left out when empty, so a written answer without "nextToken" has no further token
// to pass to GetSandboxLogsRequest.
template <>
struct Record<sdk::SandboxLogsResponse> {
  static constexpr std::string_view name = "struct SandboxLogsResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxLogsResponse, logs, "logs"),
      CLOUD_F(SandboxLogsResponse, next_token, "nextToken").omit_if_absent(),
  };
};

// None of the eight keys has a default, so an entry lacking one of them is rejected, even if its
// value would be an empty string or zero.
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

// A container without a sandbox has an empty sandbox_id, and no omit rule drops that key on
// writing.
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

// Takes the pool id from "pool_id" or "id". A missing "timeout_secs" is accepted and leaves 0, so
// 0 does not prove that the server sent it. The container limits are optional and keep "not given"
// apart from 0.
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

// Creation gives back just the pool's id and namespace, both required; the settings are not part
// of this answer.
template <>
struct Record<sdk::CreateSandboxPoolResponse> {
  static constexpr std::string_view name = "struct CreateSandboxPoolResponse";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxPoolResponse, pool_id, "pool_id"),
      CLOUD_F(CreateSandboxPoolResponse, namespace_, "namespace"),
  };
};

// Sends just what the caller chose. With only an image set, no_resources is true and the mount
// list is empty, so the text holds the single key "image". Were "resources" not omitted, the same
// request would also carry an empty object.
template <>
struct Record<sdk::CreateSandboxRequest> {
  static constexpr std::string_view name = "struct CreateSandboxRequest";
  static constexpr auto fields = std::tuple{
      CLOUD_F(CreateSandboxRequest, image, "image").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, resources, "resources").defaulted().omit_when(sdk::no_resources),
      CLOUD_F(CreateSandboxRequest, timeout_secs, "timeout_secs").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, entrypoint, "entrypoint").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, network, "network").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, snapshot_id, "snapshot_id").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, name, "name").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, file_systems, "file_systems").defaulted().omit_if_empty(),
      CLOUD_F(CreateSandboxRequest, wait, "wait").omit_if_absent(),
      CLOUD_F(CreateSandboxRequest, max_pending_secs, "max_pending_secs").omit_if_absent(),
  };
};

// Absent members are dropped, so an update names only what should change. An exposed_ports list
// that is present but empty is still written, which keeps "no ports" apart from "leave as is".
template <>
struct Record<sdk::UpdateSandboxRequest> {
  static constexpr std::string_view name = "struct UpdateSandboxRequest";
  // In the array form only the network may be left out.
  static constexpr std::size_t positional_minimum = 3;
  // The order is also that of the array form: three values give name, access flag and ports, and a
  // fourth gives the network. A new field placed before the network would shift these positions,
  // and the minimum above would have to follow.
  static constexpr auto fields = std::tuple{
      CLOUD_F(UpdateSandboxRequest, name, "name").omit_if_absent(),
      CLOUD_F(UpdateSandboxRequest, allow_unauthenticated_access, "allow_unauthenticated_access")
          .omit_if_absent(),
      CLOUD_F(UpdateSandboxRequest, exposed_ports, "exposed_ports").omit_if_absent(),
      CLOUD_F(UpdateSandboxRequest, network, "network"),
  };
};

// The level and process lists have no default, so a caller without a filter passes empty lists.
// Levels are given by name and go through the Enum table; their numeric codes play no part here.
template <>
struct Record<sdk::GetSandboxLogsRequest> {
  static constexpr std::string_view name = "struct GetSandboxLogsRequest";
  // The array form holds all seven values.
  static constexpr std::size_t positional_minimum = 7;
  // Positions matter for the array form: the second value is the levels, the fifth is head and the
  // sixth is tail. Swapping two fields of the same type would still compile but would exchange
  // their meaning.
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

// A claim without mounts is written as an object with no keys, and reading such an object gives
// the empty list back.
template <>
struct Record<sdk::ClaimSandboxRequest> {
  static constexpr std::string_view name = "struct ClaimSandboxRequest";
  static constexpr auto fields =
      std::tuple{CLOUD_F(ClaimSandboxRequest, file_systems, "file_systems").defaulted().omit_if_empty()};
};

// Shared by both pool payloads. Unlike in a sandbox creation, "resources" is required and has no
// omit rule: settings left at their defaults are written as {"resources":{},"timeout_secs":0}, the
// inner object being empty because its own four members are omitted.
template <>
struct Record<sdk::SandboxPoolSettings> {
  static constexpr std::string_view name = "struct SandboxPoolSettings";
  static constexpr auto fields = std::tuple{
      CLOUD_F(SandboxPoolSettings, image, "image").omit_if_absent(),
      CLOUD_F(SandboxPoolSettings, resources, "resources"),
      CLOUD_F(SandboxPoolSettings, timeout_secs, "timeout_secs").defaulted(),
      CLOUD_F(SandboxPoolSettings, entrypoint, "entrypoint").omit_if_absent(),
      CLOUD_F(SandboxPoolSettings, max_containers, "max_containers").omit_if_absent(),
      CLOUD_F(SandboxPoolSettings, warm_containers, "warm_containers").omit_if_absent(),
  };
};

// Both pool payloads are read through this one shape.
template <>
struct Record<sdk::UpdateSandboxPoolRequest> {
  // The text differs from the type's name, as this table reads creations as well as updates.
  static constexpr std::string_view name = "struct Wire";
  // Adds the network after the shared settings, without omit_if_absent. The member is a Tristate,
  // so reading can keep a missing key apart from null, which an update needs and a plain optional
  // would lose.
  static constexpr auto fields =
      std::tuple_cat(Record<sdk::SandboxPoolSettings>::fields,
                     std::tuple{CLOUD_F(UpdateSandboxPoolRequest, network, "network")});
};

// Written only: a creation leaves an absent network out.
template <>
struct Record<sdk::CreateSandboxPoolRequest> {
  static constexpr std::string_view name = "struct CreateSandboxPoolRequest";
  // Same shared fields in the same order as the update table, so the two payloads differ only in
  // how the network is treated.
  static constexpr auto fields = std::tuple_cat(
      Record<sdk::SandboxPoolSettings>::fields,
      std::tuple{CLOUD_F(CreateSandboxPoolRequest, network, "network").omit_if_absent()});
};

#undef CLOUD_F

}  // namespace cloud::json
