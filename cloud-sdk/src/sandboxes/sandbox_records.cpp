/*
 * Turns JSON text into the sandbox API's typed records, and names into log levels. Answer bodies
 * go through two private templates over json::read_at_path, whose errors carry the failing path,
 * while request texts from Python use json::read, whose errors invalid_payload_message turns into
 * text. Nothing here keeps state, so calls may come in any order, and failures come back as values
 * in the result.
 */
#include "sandboxes/sandbox_readers.h"
#include "sandboxes/sandbox_tables.h"

namespace cloud::sdk {

namespace {

template <class T>
DecodeResult<T> decode(std::string_view text) {
  return json::read_at_path<T>(text);
}

// List and T are both deduced from the member pointer, so a caller names just the field that holds
// the elements. The answer is read as the whole wrapper record first, so an error's path starts at
// the wrapper, not at the vector.
template <class List, class T>
DecodeResult<std::vector<T>> decode_list(std::string_view text, std::vector<T> List::*member) {
  auto r = json::read_at_path<List>(text);
  if (!r) return std::unexpected(std::move(r.error()));
  // Parses as (*r).*member: the vector is moved out of the local wrapper, and the wrapper's other
  // fields are dropped.
  return std::move(*r.*member);
}

}  // namespace

DecodeResult<SandboxInfo> deserialize_sandbox_info(std::string_view t) { return decode<SandboxInfo>(t); }
DecodeResult<std::vector<SandboxInfo>> deserialize_list_sandboxes(std::string_view t) {
  return decode_list(t, &ListSandboxesResponse::sandboxes);
}
DecodeResult<ArchivedSandboxInfo> deserialize_archived_sandbox(std::string_view t) {
  return decode<ArchivedSandboxInfo>(t);
}
DecodeResult<ListArchivedSandboxesResponse> deserialize_archived_sandboxes_page(std::string_view t) {
  return decode<ListArchivedSandboxesResponse>(t);
}
DecodeResult<CreateSandboxResponse> deserialize_create_sandbox_response(std::string_view t) {
  return decode<CreateSandboxResponse>(t);
}
DecodeResult<SandboxAccepted> deserialize_sandbox_accepted(std::string_view t) {
  return decode<SandboxAccepted>(t);
}
DecodeResult<ClaimSandboxResponse> deserialize_claim_sandbox_response(std::string_view t) {
  return decode<ClaimSandboxResponse>(t);
}
DecodeResult<CopySandboxResponse> deserialize_copy_sandbox_response(std::string_view t) {
  return decode<CopySandboxResponse>(t);
}
DecodeResult<SnapshotInfo> deserialize_snapshot_info(std::string_view t) {
  return decode<SnapshotInfo>(t);
}
DecodeResult<std::vector<SnapshotInfo>> deserialize_list_snapshots(std::string_view t) {
  return decode_list(t, &ListSnapshotsResponse::snapshots);
}
DecodeResult<CreateSnapshotResponse> deserialize_create_snapshot_response(std::string_view t) {
  return decode<CreateSnapshotResponse>(t);
}
DecodeResult<SandboxLogsResponse> deserialize_sandbox_logs_response(std::string_view t) {
  return decode<SandboxLogsResponse>(t);
}
DecodeResult<SandboxProcessLogFiltersResponse> deserialize_sandbox_log_processes(std::string_view t) {
  return decode<SandboxProcessLogFiltersResponse>(t);
}
DecodeResult<SandboxPoolInfo> deserialize_sandbox_pool_info(std::string_view t) {
  return decode<SandboxPoolInfo>(t);
}
DecodeResult<std::vector<SandboxPoolInfo>> deserialize_list_pools(std::string_view t) {
  return decode_list(t, &ListSandboxPoolsResponse::pools);
}
DecodeResult<CreateSandboxPoolResponse> deserialize_create_pool_response(std::string_view t) {
  return decode<CreateSandboxPoolResponse>(t);
}

json::Result<CreateSandboxRequest> parse_create_sandbox_request(std::string_view t) {
  return json::read<CreateSandboxRequest>(t);
}
json::Result<UpdateSandboxRequest> parse_update_sandbox_request(std::string_view t) {
  return json::read<UpdateSandboxRequest>(t);
}
json::Result<GetSandboxLogsRequest> parse_get_sandbox_logs_request(std::string_view t) {
  return json::read<GetSandboxLogsRequest>(t);
}
json::Result<ClaimSandboxRequest> parse_claim_sandbox_request(std::string_view t) {
  return json::read<ClaimSandboxRequest>(t);
}
json::Result<UpdateSandboxPoolRequest> parse_update_pool_request(std::string_view t) {
  return json::read<UpdateSandboxPoolRequest>(t);
}
// Reads the update form because its network field tells an absent key (outer optional empty) from
// an explicit null (inner optional empty); both leave r.network at its default.
json::Result<CreateSandboxPoolRequest> parse_create_pool_request(std::string_view t) {
  auto wire = json::read<UpdateSandboxPoolRequest>(t);
  if (!wire) return std::unexpected(std::move(wire.error()));
  CreateSandboxPoolRequest r;
  // Moves the shared settings only. wire->network is read afterwards, so it must stay outside
  // SandboxPoolSettings.
  static_cast<SandboxPoolSettings&>(r) = std::move(*wire);
  // A creation has no use for null: it is the same as leaving the key out.
  if (wire->network && *wire->network) r.network = std::move(**wire->network);
  return r;
}

std::string invalid_payload_message(const json::Error& error) {
  return "invalid JSON payload: " + error.text();
}

// The match is exact, case included. The index found becomes the enum value, so
// kSandboxLogLevelNames must list its names in the enumerators' order, counting from 0.
json::Result<SandboxLogLevel> parse_sandbox_log_level(std::string_view text) {
  for (std::size_t i = 0; i < kSandboxLogLevelNames.size(); ++i)
    if (kSandboxLogLevelNames[i] == text) return static_cast<SandboxLogLevel>(i);
  // The text is a bare name, not a JSON document, so the position is given as zeros.
  return std::unexpected(json::Error{
      json::detail::unknown_variant(text, kSandboxLogLevelNames.data(),
                                    kSandboxLogLevelNames.size()),
      0, 0});
}

}  // namespace cloud::sdk
