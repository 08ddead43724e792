#pragma once
// One attempt of each native filesystem method of CloudApiClient: resolve the
// credential, send the filesystem's requests, write the result text. The
// Python layer repeats an attempt under its retry loop (the pushes run once).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifact_storage/artifact_storage_client.h"
#include "artifact_storage/filesystem/publication_sources.h"
#include "core/client_error.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

// Set by an attempt of a create or delete whose answer may have been lost
// (a time-out or a 5xx); all attempts of one call share it.
using LostResponseFlag = std::shared_ptr<std::atomic<bool>>;

// Whether a failed create or delete request leaves open that the server acted.
bool is_ambiguous_failure(const ClientError& e);

// "", "main" and "refs/heads/main" pass; anything else is Client `message`.
Result<void> check_native_main_head(std::string_view ref, std::string_view message);

// {"default_branch","trace_id"}
rt::awaitable<Result<std::string>> api_client_create_filesystem(ArtifactStorageClient client,
                                                                       std::string project_id,
                                                                       std::string name,
                                                                       LostResponseFlag lost);
// The trace id, or "" when a lost deletion was adopted.
rt::awaitable<Result<std::string>> api_client_delete_filesystem(ArtifactStorageClient client,
                                                                       std::string project_id,
                                                                       std::string name,
                                                                       LostResponseFlag lost);
rt::awaitable<Result<std::string>> api_client_fork_filesystem(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string base,
    std::optional<std::string> snapshot);

rt::awaitable<Result<std::string>> api_client_list_filesystems(ArtifactStorageClient client,
                                                                      std::string project_id);
rt::awaitable<Result<std::string>> api_client_filesystem_meta(ArtifactStorageClient client,
                                                                     std::string project_id,
                                                                     std::string name);

// The file's bytes.
rt::awaitable<Result<std::string>> api_client_read_filesystem_file(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string path,
    std::string version);
// {"entries":[{"mode","name","oid","size"},...]}
rt::awaitable<Result<std::string>> api_client_list_filesystem_tree(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string dir_path,
    std::string version);

rt::awaitable<Result<std::string>> api_client_retain_filesystem_snapshot(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string message,
    std::string request_id);
rt::awaitable<Result<std::string>> api_client_list_filesystem_snapshots(
    ArtifactStorageClient client, std::string project_id, std::string name);
// The trace id of the DELETE request.
rt::awaitable<Result<std::string>> api_client_delete_filesystem_snapshot(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string snapshot);

// {"generation","resolved_commit"}
rt::awaitable<Result<std::string>> api_client_filesystem_ref_status(
    ArtifactStorageClient client, std::string project_id, std::string name);

struct FilesystemPush {
  std::string project_id;
  std::string name;
  FilesystemChanges changes;
  std::string message;
  std::optional<std::string> idempotency_key;  // the operation id when given
};

// {"previous_version_id","version_id"}
rt::awaitable<Result<std::string>> api_client_push_filesystem_files(
    ArtifactStorageClient client, FilesystemPush push);
rt::awaitable<Result<std::string>> api_client_push_filesystem_paths(
    ArtifactStorageClient client, FilesystemPush push);

}  // namespace cloud::sdk
