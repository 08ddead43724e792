#pragma once
// The single requests of a push, one attempt each: the ingest session, the
// missing-chunk query, chunk upload bodies, staging slots and staged packs,
// workspace checkpoints and commit job status. Retrying is the caller's
// (retry_ingest_request), except where a function says it retries itself.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_storage/artifact_storage_client.h"
#include "artifact_storage/ingest/ingest_wire.h"
#include "artifact_storage/storage_records.h"
#include "core/client.h"
#include "foundation/text/secret_text.h"

namespace cloud::sdk {

// The repository a push writes to, with the credential's user name and token.
struct RepoTarget {
  ArtifactStorageClient client;
  std::string project_id;
  std::string repo;
  std::string username;
  text::SecretText token;  // wiped when the push is done with it
};

rt::awaitable<Result<IngestSessionWire>> open_ingest_session(const RepoTarget& target);

// "ingest/sessions/{id}/{rest}". The id comes from the service; it fills one
// encoded segment, so that no id can reach another endpoint (ids of letters,
// digits, "-", "_", "." and "~" stand as issued).
std::string ingest_session_path(std::string_view session_id, std::string_view rest);

// One missing query: {"hashes":[...]} of 64-digit hex digests.
rt::awaitable<Result<MissingRespWire>> query_missing_chunks(const RepoTarget& target,
                                                            const std::string& session_id,
                                                            std::span<const std::string> hashes);

// ---- chunk upload bodies --------------------------------------------------

// Appends one frame: 32-byte digest, 4-byte big-endian length, the bytes.
void append_chunk_frame(std::string& body, const std::array<std::uint8_t, 32>& digest,
                        std::string_view bytes);

struct ChunkFileContext {
  std::string file;  // upload token
  std::uint64_t file_total = 0;
  std::uint64_t file_offset = 0;
};

struct ChunkUpload {
  std::shared_ptr<const RepoTarget> target;
  std::string session_id;
  std::shared_ptr<const std::string> body;
  std::optional<ChunkFileContext> file;
};

// "ingest/sessions/{id}/chunks", with "?file=..&file_total=..&file_offset=.."
// for a body of one whole file.
std::string chunk_upload_sub_path(const std::string& session_id,
                                  const std::optional<ChunkFileContext>& file);
rt::awaitable<Result<void>> upload_chunk_step(const ChunkUpload& upload, const std::string& sub_path);
// The upload under the ingest retry rule.
rt::awaitable<Result<void>> upload_chunks(ChunkUpload upload);

// ---- staged packs ---------------------------------------------------------

inline constexpr std::size_t kStagedEntriesPerRequest = 4096;

rt::awaitable<Result<IngestStagingWire>> open_staging_pack(const RepoTarget& target,
                                                           const std::string& session_id);

struct StagedPackUpload {
  std::shared_ptr<const RepoTarget> target;
  std::string session_id;
  IngestStagingWire staging;
  std::shared_ptr<const std::string> pack;
  std::vector<StagedPackEntry> entries;
};

// PUTs the pack to the slot's URL, then announces its entries in requests of
// at most 4096; each request under its own ingest retry state.
rt::awaitable<Result<void>> upload_staged_pack(StagedPackUpload upload);

// ---- workspace checkpoints --------------------------------------------------

struct WorkspaceCheckpointRequest {
  std::uint16_t format_ver = 1;
  std::uint64_t generation = 0;
  std::string checkpoint_id;
  std::string base;
  std::optional<std::string> base_ref;
  std::optional<std::string> publish_target;
  std::optional<std::string> mount_id;
  std::optional<std::string> mounted_on;
  std::string session_id;
  std::vector<IngestFileEntry> files;
};

std::string workspace_checkpoint_request_json(const WorkspaceCheckpointRequest& r);

template <class T>
struct Traced {
  T value;
  std::string trace_id;
};

rt::awaitable<Result<Traced<WorkspaceCheckpointResponse>>> put_workspace_checkpoint(
    const RepoTarget& target, const std::string& workspace_id, const WorkspaceCheckpointRequest& request);

// ---- commit jobs ------------------------------------------------------------

inline constexpr std::uint64_t kLongPollWaitMs = 25000;

// A status answer: 2xx read as CommitJobStatus, else Server with the body text.
rt::awaitable<Result<CommitJobStatus>> read_commit_job_status(Response response);

// One status request; a long poll when `wait_generation` is given.
rt::awaitable<Result<Traced<CommitJobStatus>>> get_commit_job_status(
    const ArtifactStorageClient& client, std::string_view username, std::string_view token,
    std::string_view project_id, std::string_view repo, std::string_view job_id,
    std::optional<std::uint64_t> wait_generation);

}  // namespace cloud::sdk
