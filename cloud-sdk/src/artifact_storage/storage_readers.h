#pragma once
// Readers of the artifact storage records. A list reader takes the JSON text
// of the list's value inside an answer; a failure carries the path of the
// value that failed, relative to that list.

#include <string_view>
#include <vector>

#include "artifact_storage/storage_records.h"
#include "foundation/json/error.h"

namespace cloud::sdk {

StorageDecodeResult<std::vector<Repo>> read_repo_list(std::string_view text);
StorageDecodeResult<std::vector<Branch>> read_branch_list(std::string_view text);
StorageDecodeResult<std::vector<GitRef>> read_git_ref_list(std::string_view text);

// A merge report from the whole text (white space around it only).
json::Result<MergeReport> read_merge_report_json(std::string_view text);

StorageDecodeResult<std::vector<ConflictPath>> read_conflict_path_list(std::string_view text);
StorageDecodeResult<std::vector<Operation>> read_operation_list(std::string_view text);

// A commit job status from the whole body.
json::Result<CommitJobStatus> read_commit_job_status_json(std::string_view bytes);

StorageDecodeResult<std::vector<TreeEntry>> read_tree_entry_list(std::string_view text);
StorageDecodeResult<std::vector<NativeReadPart>> read_native_read_part_list(std::string_view text);
StorageDecodeResult<std::vector<NativeDirectBlobTarget>> read_native_blob_target_list(
    std::string_view text);
StorageDecodeResult<NativeFilesystemSnapshot> read_native_filesystem_snapshot(
    std::string_view text);

StorageDecodeResult<BatchFileRespWire> read_batch_file_resp(std::string_view text);

}  // namespace cloud::sdk
