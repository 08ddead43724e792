#pragma once
// Writers of the artifact storage records: compact JSON, members in field
// order. Member writers append one member to an object being written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_storage/storage_records.h"
#include "foundation/json/writer.h"

namespace cloud::sdk {

class RequestBuilder;

std::string serialize_list_repos_response(const ListReposResponse& r);
// The member "branches" / "refs" of the object being written.
void serialize_branches(json::Writer& w, std::span<const Branch> branches);
void serialize_refs(json::Writer& w, std::span<const GitRef> refs);

std::string merge_report_to_json(const MergeReport& r);
// The member `key`: null, or {"mode":N,"oid":S}.
void serialize_merge_entry(json::Writer& w, std::string_view key,
                           const std::optional<MergeEntry>& entry);

std::string conflict_path_to_json(const ConflictPath& p);
std::string operation_to_json(const Operation& op);
std::string commit_job_status_to_json(const CommitJobStatus& s);

std::string tree_entry_to_json(const TreeEntry& e);
std::string native_filesystem_snapshot_to_json(const NativeFilesystemSnapshot& s);
// The member "blobs" of the object being written.
void serialize_native_blob_targets_request(json::Writer& w, std::span<const NativeDirectBlob> blobs);
// The mutation body as the request's JSON content; a builder that already
// failed is left as it is.
void serialize_native_mutations_body(RequestBuilder& request, const NativeMutationsRequest& body);
std::string native_mutations_body_json(const NativeMutationsRequest& body);

// Appends one entry to the "files" array being written.
void serialize_ingest_file_entry(json::Writer& files, const IngestFileEntry& entry);
// A git file mode in octal digits without prefix: 33261 -> "100755".
std::string mode_octal_text(std::uint32_t mode);
bool has_oid_files_feature(std::span<const std::string> features);

}  // namespace cloud::sdk
