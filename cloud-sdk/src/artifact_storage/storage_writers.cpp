// Writers of the artifact storage records, each through its table.
#include "artifact_storage/storage_writers.h"

#include "artifact_storage/storage_tables.h"
#include "core/http_transport.h"

namespace cloud::sdk {

std::string serialize_list_repos_response(const ListReposResponse& r) { return json::to_string(r); }

void serialize_branches(json::Writer& w, std::span<const Branch> branches) {
  // Writes a key first, so the writer must be inside an open object; an empty span still gives the
  // member with an empty array.
  w.key("branches");
  w.begin_array();
  for (const auto& b : branches) json::write(w, b);
  w.end_array();
}

void serialize_refs(json::Writer& w, std::span<const GitRef> refs) {
  w.key("refs");
  w.begin_array();
  for (const auto& r : refs) json::write(w, r);
  w.end_array();
}

std::string merge_report_to_json(const MergeReport& r) { return json::to_string(r); }

void serialize_merge_entry(json::Writer& w, std::string_view key,
                           const std::optional<MergeEntry>& entry) {
  w.key(key);
  // Writes null for an unset entry, so the key is there in either case.
  json::write(w, entry);
}

std::string conflict_path_to_json(const ConflictPath& p) { return json::to_string(p); }
std::string operation_to_json(const Operation& op) { return json::to_string(op); }
std::string commit_job_status_to_json(const CommitJobStatus& s) { return json::to_string(s); }
std::string tree_entry_to_json(const TreeEntry& e) { return json::to_string(e); }
std::string native_filesystem_snapshot_to_json(const NativeFilesystemSnapshot& s) {
  return json::to_string(s);
}

void serialize_native_blob_targets_request(json::Writer& w, std::span<const NativeDirectBlob> blobs) {
  w.key("blobs");
  w.begin_array();
  for (const auto& b : blobs) json::write(w, b);
  w.end_array();
}

std::string native_mutations_body_json(const NativeMutationsRequest& body) {
  return json::to_string(body);
}

void serialize_native_mutations_body(RequestBuilder& request, const NativeMutationsRequest& body) {
  // Returns before the body is serialized, which keeps the builder's first error.
  if (request.has_error()) return;
  request.json_body(native_mutations_body_json(body));
}

// Writes a bare value without a key, so the caller must have the array open.
void serialize_ingest_file_entry(json::Writer& w, const IngestFileEntry& e) { json::write(w, e); }

std::string mode_octal_text(std::uint32_t mode) {
  // The loop below would leave the text empty for zero.
  if (mode == 0) return "0";
  std::string out;
  while (mode) {
    // Takes the lowest three bits as one octal digit and puts it in front, since digits come out
    // last first: 33261 yields 5, 5, 7, 0, 0, 1 and ends as "100755".
    out.insert(out.begin(), static_cast<char>('0' + (mode & 7)));
    mode >>= 3;
  }
  return out;
}

// Compares whole names with case, so "OID_files" does not count; an empty list gives false.
bool has_oid_files_feature(std::span<const std::string> features) {
  for (const auto& f : features)
    if (f == "oid_files") return true;
  return false;
}

}  // namespace cloud::sdk
