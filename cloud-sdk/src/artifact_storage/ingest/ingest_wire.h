/*
 * Pairs plain structs with json::Record tables that tie their members to JSON keys. The read
 * functions parse an answer's bytes by these tables and the to-JSON functions print by them, so a
 * new member also needs a line in its table to travel. A push reads a session first, whose id goes
 * into the paths of the later requests; a staging slot then supplies the pack id that the pack
 * announcements repeat.
 */
#pragma once
// Records of the ingest protocol: the session, missing-chunk answers,
// staging slots and pack entries, batch answers, workspace checkpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "artifact_storage/storage_records.h"
#include "artifact_storage/storage_tables.h"
#include "foundation/json/record.h"

namespace cloud::sdk {

// The numbers start at zero and the feature list empty. The request functions do not apply these
// limits themselves; whoever cuts chunks and groups hashes has to.
struct IngestSessionWire {
  std::string session_id;
  std::uint64_t cdc_min_bytes = 0;
  std::uint64_t cdc_avg_bytes = 0;
  std::uint64_t cdc_max_bytes = 0;
  std::uint64_t max_hashes_per_query = 0;
  std::uint64_t max_chunk_bytes = 0;
  std::vector<std::string> features;
  std::uint64_t small_file_max_bytes = 0;
  std::uint64_t max_batch_files = 0;
};

// Holds strings, not one flag for each hash asked about, so its length may differ from that of the
// query.
struct MissingRespWire {
  std::vector<std::string> missing;
};

// Without a url the pack cannot be sent: upload_staged_pack then fails before any request.
struct IngestStagingWire {
  std::string pack_id;
  std::optional<std::string> url;
};

// Offsets have 64 bits, but length and size only 32, so one entry can describe at most 4 GiB less
// one byte in either.
struct StagedPackEntry {
  std::string hash;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t size = 0;
};

// One announcement. A pack with more than kStagedEntriesPerRequest entries is spread over several
// of these, all with the same pack_id.
struct StagedPackRequest {
  std::string pack_id;
  std::vector<StagedPackEntry> entries;
};

struct BatchUploadRespWire {
  std::vector<BatchFileRespWire> files;
};

// materialized_generation is optional so that "no value" stays distinct from generation 0.
struct WorkspaceCheckpointResponse {
  std::uint16_t format_ver = 0;
  std::string workspace_id;
  std::string ref_name;
  std::uint64_t generation = 0;
  std::string checkpoint_id;
  std::string base;
  std::string snapshot_tip;
  std::string tree;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> materialized_generation;
};

// The tables below take their `name` from these constants, so each text is written once.
inline constexpr std::string_view describe_expected_ingest_session_wire = "struct IngestSessionWire";
inline constexpr std::string_view describe_expected_missing_resp_wire = "struct MissingRespWire";
inline constexpr std::string_view describe_expected_workspace_checkpoint_response =
    "struct WorkspaceCheckpointResponse";

// The request functions pass most of these readers by address to read_record_answer, so a changed
// signature must fit there too.
json::Result<IngestSessionWire> read_ingest_session_wire(std::string_view bytes);
json::Result<MissingRespWire> read_missing_resp_wire(std::string_view bytes);
json::Result<IngestStagingWire> read_ingest_staging_wire(std::string_view bytes);
json::Result<BatchUploadRespWire> read_batch_upload_resp_wire(std::string_view bytes);
json::Result<WorkspaceCheckpointResponse> read_workspace_checkpoint_response(std::string_view bytes);
std::string workspace_checkpoint_response_to_json(const WorkspaceCheckpointResponse& r);
std::string staged_pack_request_json(const StagedPackRequest& r);

}  // namespace cloud::sdk

namespace cloud::json {

// The last three fields are marked defaulted(), the six before them are not. Code that uses a
// session must therefore cope with an empty feature list and with zero for both small-file limits.
template <>
struct Record<sdk::IngestSessionWire> {
  static constexpr std::string_view name = sdk::describe_expected_ingest_session_wire;
  static constexpr auto fields = std::tuple{
      field<&sdk::IngestSessionWire::session_id>("session_id"),
      field<&sdk::IngestSessionWire::cdc_min_bytes>("cdc_min_bytes"),
      field<&sdk::IngestSessionWire::cdc_avg_bytes>("cdc_avg_bytes"),
      field<&sdk::IngestSessionWire::cdc_max_bytes>("cdc_max_bytes"),
      field<&sdk::IngestSessionWire::max_hashes_per_query>("max_hashes_per_query"),
      field<&sdk::IngestSessionWire::max_chunk_bytes>("max_chunk_bytes"),
      field<&sdk::IngestSessionWire::features>("features").defaulted(),
      field<&sdk::IngestSessionWire::small_file_max_bytes>("small_file_max_bytes").defaulted(),
      field<&sdk::IngestSessionWire::max_batch_files>("max_batch_files").defaulted(),
  };
};

template <>
struct Record<sdk::MissingRespWire> {
  static constexpr std::string_view name = sdk::describe_expected_missing_resp_wire;
  static constexpr auto fields = std::tuple{field<&sdk::MissingRespWire::missing>("missing")};
};

template <>
struct Record<sdk::IngestStagingWire> {
  static constexpr std::string_view name = sdk::describe_expected_ingest_staging_wire;
  // Equal to the number of fields, so the optional url is counted as well; keep the two in step
  // when a field is added.
  static constexpr std::size_t positional_minimum = 2;
  static constexpr auto fields = std::tuple{
      field<&sdk::IngestStagingWire::pack_id>("pack_id"),
      field<&sdk::IngestStagingWire::url>("url"),
  };
};

// Stands before the table of StagedPackRequest, whose entries are of this type: a specialization
// must be declared before its first use.
template <>
struct Record<sdk::StagedPackEntry> {
  static constexpr std::string_view name = "struct StagedPackEntry";
  static constexpr auto fields = std::tuple{
      field<&sdk::StagedPackEntry::hash>("hash"),
      field<&sdk::StagedPackEntry::offset>("offset"),
      field<&sdk::StagedPackEntry::length>("length"),
      field<&sdk::StagedPackEntry::size>("size"),
  };
};

template <>
struct Record<sdk::StagedPackRequest> {
  static constexpr std::string_view name = "struct StagedPackRequest";
  static constexpr auto fields = std::tuple{
      field<&sdk::StagedPackRequest::pack_id>("pack_id"),
      field<&sdk::StagedPackRequest::entries>("entries"),
  };
};

template <>
struct Record<sdk::BatchUploadRespWire> {
  static constexpr std::string_view name = sdk::describe_expected_batch_upload_resp_wire;
  static constexpr auto fields = std::tuple{field<&sdk::BatchUploadRespWire::files>("files")};
};

template <>
struct Record<sdk::WorkspaceCheckpointResponse> {
  static constexpr std::string_view name = sdk::describe_expected_workspace_checkpoint_response;
  // Counts all eleven fields, materialized_generation included although it is optional. That field
  // also has no omit_if_absent(), unlike the optional ones of WorkspaceCheckpointRequest. This
  // table serves both directions, since the response can be written back as JSON.
  static constexpr std::size_t positional_minimum = 11;
  static constexpr auto fields = std::tuple{
      field<&sdk::WorkspaceCheckpointResponse::format_ver>("format_ver"),
      field<&sdk::WorkspaceCheckpointResponse::workspace_id>("workspace_id"),
      field<&sdk::WorkspaceCheckpointResponse::ref_name>("ref_name"),
      field<&sdk::WorkspaceCheckpointResponse::generation>("generation"),
      field<&sdk::WorkspaceCheckpointResponse::checkpoint_id>("checkpoint_id"),
      field<&sdk::WorkspaceCheckpointResponse::base>("base"),
      field<&sdk::WorkspaceCheckpointResponse::snapshot_tip>("snapshot_tip"),
      field<&sdk::WorkspaceCheckpointResponse::tree>("tree"),
      field<&sdk::WorkspaceCheckpointResponse::created_at_ms>("created_at_ms"),
      field<&sdk::WorkspaceCheckpointResponse::updated_at_ms>("updated_at_ms"),
      field<&sdk::WorkspaceCheckpointResponse::materialized_generation>("materialized_generation"),
  };
};

}  // namespace cloud::json
