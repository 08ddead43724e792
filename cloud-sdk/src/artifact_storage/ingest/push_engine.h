#pragma once
// The push engine: turns a list of files into one commit of a repository (or
// a workspace snapshot, or a workspace checkpoint) while sending only the
// content the service lacks.
//
//   check inputs -> ingest session -> hash and chunk (bounded pool, file
//   order) -> missing-chunk queries -> plan -> small-file batches (4 at once)
//   -> whole-file streams (4 files at once) -> loose chunks as zstd packs
//   through staging, or as chunk bodies (3 at once) -> commit and its job,
//   or the checkpoint.
//
// Content goes up under the digest of the bytes actually sent: bytes read
// again for an upload must match the digest recorded while hashing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "artifact_storage/ingest/ingest_requests.h"
#include "artifact_storage/ingest/ingest_wire.h"
#include "artifact_storage/ingest/push_types.h"
#include "core/client_error.h"

namespace cloud::sdk {

namespace push_progress {
struct Hashing { std::uint64_t files_done = 0, files_total = 0, bytes = 0; };
struct Hashed { std::uint64_t files = 0, chunks = 0, bytes = 0; };
struct Missing { std::uint64_t missing = 0, asked = 0; };
struct Uploaded { std::uint64_t chunks = 0, bytes = 0; };
struct Committing { std::uint64_t files = 0; };
struct CommitQueued { std::string job_id; };
struct CommitProgress { std::string text; std::uint64_t done = 0, total = 0; };
struct Committed { std::string commit, tree; };
}  // namespace push_progress

using PushProgress =
    std::variant<push_progress::Hashing, push_progress::Hashed, push_progress::Missing,
                 push_progress::Uploaded, push_progress::Committing, push_progress::CommitQueued,
                 push_progress::CommitProgress, push_progress::Committed>;

struct HashedFileSummary {
  std::string path;
  std::optional<std::string> blob_id;
  std::optional<std::uint32_t> mode;
  bool delete_ = false;
};

struct PushOptions {
  std::string branch;
  std::string message;
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
  std::optional<std::string> workspace_snapshot;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> path_prefix;
  std::uint64_t upload_budget = 48ull << 20;
  std::shared_ptr<const std::function<void(const PushProgress&)>> on_progress;
  std::shared_ptr<const std::function<void(const std::vector<HashedFileSummary>&)>> on_hashed;
  bool return_chunk_lists = false;
};

struct WorkspaceCheckpointOptions {
  std::string workspace_id;
  std::string checkpoint_id;
  std::optional<std::string> base_ref;
  std::optional<std::string> publish_target;
  std::optional<std::string> mount_id;
  std::optional<std::string> mounted_on;
  std::uint64_t generation = 0;
};

struct PushOutcome {
  std::string commit;
  std::string tree;
  std::string ref_name;
  bool created = false;
  std::uint64_t files = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
  std::vector<std::pair<std::string, std::string>> file_blob_oids;
  std::vector<std::pair<std::string, std::vector<ChunkRecord>>> file_chunks;
  std::optional<WorkspaceCheckpointResponse> checkpoint;
  std::string trace_id;
};

// Batches close before their body would pass this, or max_batch_files files.
inline constexpr std::uint64_t kBatchBodyLimit = 16ull << 20;
inline constexpr std::size_t kMaxBatchesInFlight = 4;
inline constexpr std::size_t kMaxStreamsInFlight = 4;
inline constexpr std::size_t kMaxLooseUploadsInFlight = 3;
inline constexpr std::size_t kMaxHashJobs = 8;

// Hashing jobs a push runs at once: the processors this process may run on,
// at most kMaxHashJobs; 4 when that cannot be learnt.
std::size_t push_hashing_jobs();

rt::awaitable<Result<PushOutcome>> push_workspace(RepoTarget target, std::vector<PushFile> files,
                                                  PushOptions options,
                                                  std::optional<WorkspaceCheckpointOptions> checkpoint);

// ---- small-file batches --------------------------------------------------

struct BatchFile {
  std::string token;
  std::string blob_id;
  std::string path;  // for messages
  std::vector<ChunkRecord> chunks;
  PushSource source;
};

// Bytes of one file's record in a batch body.
std::uint64_t batch_file_cost(std::string_view token, const std::vector<ChunkRecord>& chunks);

struct SentCounts {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};

// Builds the batch body from the sources, PUTs it under the retry rule, and
// checks that every token came back with the blob id computed while hashing.
rt::awaitable<Result<SentCounts>> upload_small_file_batch(std::shared_ptr<const RepoTarget> target,
                                                          std::string session_id,
                                                          std::vector<BatchFile> batch);

}  // namespace cloud::sdk
