// Readers of the artifact storage records, each over its table.
#include "artifact_storage/storage_readers.h"

#include "artifact_storage/storage_tables.h"

namespace cloud::sdk {

namespace {

// Common route of the readers whose failure should tell where in the document decoding stopped. T
// alone decides the shape, through its table in storage_tables.h, so the named functions below let
// callers read these records without including the tables.
template <class T>
StorageDecodeResult<T> read_with_path(std::string_view text) {
  return json::read_at_path<T>(text);
}

}  // namespace

// The same constant that RepoMetaInfo starts its kind with.
std::string default_repo_kind() { return kDefaultRepoKind; }

StorageDecodeResult<std::vector<Repo>> read_repo_list(std::string_view t) {
  return read_with_path<std::vector<Repo>>(t);
}
StorageDecodeResult<std::vector<Branch>> read_branch_list(std::string_view t) {
  return read_with_path<std::vector<Branch>>(t);
}
StorageDecodeResult<std::vector<GitRef>> read_git_ref_list(std::string_view t) {
  return read_with_path<std::vector<GitRef>>(t);
}

// Uses the plain reader, whose result type fits AnswerReader, so read_merge_report can pass this
// function's address to read_record_answer. Moving it to read_with_path would change that type.
// After a 409, a failure here only means that the body holds no report.
json::Result<MergeReport> read_merge_report_json(std::string_view text) {
  return json::read<MergeReport>(text);
}

StorageDecodeResult<std::vector<ConflictPath>> read_conflict_path_list(std::string_view t) {
  return read_with_path<std::vector<ConflictPath>>(t);
}
StorageDecodeResult<std::vector<Operation>> read_operation_list(std::string_view t) {
  return read_with_path<std::vector<Operation>>(t);
}

// Has the AnswerReader shape too, and so returns the plain JSON result without a path.
json::Result<CommitJobStatus> read_commit_job_status_json(std::string_view bytes) {
  return json::read<CommitJobStatus>(bytes);
}

StorageDecodeResult<std::vector<TreeEntry>> read_tree_entry_list(std::string_view t) {
  return read_with_path<std::vector<TreeEntry>>(t);
}
StorageDecodeResult<std::vector<NativeReadPart>> read_native_read_part_list(std::string_view t) {
  return read_with_path<std::vector<NativeReadPart>>(t);
}
StorageDecodeResult<std::vector<NativeDirectBlobTarget>> read_native_blob_target_list(
    std::string_view t) {
  return read_with_path<std::vector<NativeDirectBlobTarget>>(t);
}
// Expects a single record at the top, not an array as the list readers around it do.
StorageDecodeResult<NativeFilesystemSnapshot> read_native_filesystem_snapshot(std::string_view t) {
  return read_with_path<NativeFilesystemSnapshot>(t);
}

// A single record as well, read into its wire form.
StorageDecodeResult<BatchFileRespWire> read_batch_file_resp(std::string_view t) {
  return read_with_path<BatchFileRespWire>(t);
}

}  // namespace cloud::sdk
