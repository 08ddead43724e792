/*
 * Holds the values that artifact-storage requests and answers are turned into and built from. The
 * structs are plain aggregates with no checks of their own: readers fill them from JSON, writers
 * turn them back into JSON, and the tables in storage_tables.h pair members with keys. Numbers and
 * flags start at zero or false, and std::optional marks a value that may be absent, which stays
 * distinct from an empty string. A new member therefore needs an entry in the table of its struct
 * before it can travel.
 */
#pragma once
// Records of the artifact storage service: repositories, branches, refs,
// merges, commit conflicts, operations, commit jobs, native filesystems, and
// the file entries of commit and checkpoint bodies. Plain values; their JSON
// tables are in storage_tables.h.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/json/error.h"

namespace cloud::sdk {

// Either the decoded value or an error that carries the path of the value that failed, so callers
// must test it before use.
template <class T>
using StorageDecodeResult = std::expected<T, json::PathError>;

// ---- repositories, branches, refs ----------------------------------------

inline constexpr const char* kDefaultRepoKind = "repository";
std::string default_repo_kind();

// A Repo built in code has the kind "repository" until something else is assigned; the other
// members start empty.
struct Repo {
  std::string name;
  std::string full_name;
  std::string default_branch;
  std::string status;
  std::string kind = kDefaultRepoKind;
};

struct Branch {
  std::string name;
  std::string ref_name;
  std::string oid;
};

struct GitRef {
  std::string name;
  std::string oid;
};

// An unset next_after differs from an empty string, so test the optional and not the text.
struct ListReposResponse {
  std::string project;
  std::vector<Repo> repos;
  std::optional<std::string> next_after;
};

// ---- merges ----------------------------------------------------------------

struct MergeEntry {
  // A git mode held as a number, so octal 100644 is 33188 here and in the JSON.
  std::uint32_t mode = 0;
  std::string oid;
};

// Each of the three sides may be absent on its own; the writer then gives null for that side
// instead of dropping its key.
struct MergeConflict {
  std::string path;
  std::string kind;
  bool potential = false;
  std::optional<MergeEntry> ours;
  std::optional<MergeEntry> base;
  std::optional<MergeEntry> theirs;
};

struct MergeStats {
  std::uint64_t trees_read = 0;
  std::uint64_t entries_compared = 0;
  std::uint64_t blobs_merged = 0;
  double wall_ms = 0;
};

struct MergeReport {
  std::string ours;
  std::string theirs;
  std::optional<std::string> merge_base;
  bool clean = false;
  // Not the same flag as fast_forwarded below: this one is a mandatory member of the record, while
  // the other may be missing and then counts as false.
  bool fast_forward = false;
  bool already_merged = false;
  std::uint64_t changed_paths = 0;
  std::vector<MergeConflict> conflicts;
  MergeStats stats;
  std::optional<std::string> commit;
  bool fast_forwarded = false;
};

// ---- commit conflicts --------------------------------------------------------

struct ConflictTerm {
  std::uint32_t mode = 0;
  std::string oid;
};

struct ConflictPath {
  std::string path;
  std::string kind;
  std::vector<std::optional<ConflictTerm>> terms;  // null terms keep their place
};

// ---- operations ------------------------------------------------------------

struct OperationRef {
  std::string name;
  std::optional<std::string> old;
  // The underscore only avoids the C++ keyword; the JSON key is "new".
  std::optional<std::string> new_;
};

struct Operation {
  std::string op_id;
  std::string repo;
  std::optional<std::string> network;
  std::optional<std::string> parent_op_id;
  std::string actor;
  std::uint64_t at_secs = 0;
  std::string kind;
  std::string result;
  std::vector<OperationRef> refs;
  std::vector<std::string> pack_ids;
  std::vector<std::string> old_pack_ids;
  std::optional<std::string> related_repo;
  std::optional<std::string> status;
  // Held apart from old_pack_ids; nothing here derives one from the other, so code that builds an
  // Operation sets both.
  std::uint32_t old_pack_count = 0;
  std::uint32_t object_count = 0;
  std::uint64_t pack_bytes = 0;
  bool conflicted = false;
  std::optional<std::string> native_snapshot;
};

// ---- commit jobs -------------------------------------------------------------

struct CommitJobReadBack {
  std::uint64_t done = 0;
  // Starts at zero, so a progress ratio of done to total needs a check before dividing.
  std::uint64_t total = 0;
};

struct CommitJobError {
  std::string kind;
  std::string message;
  bool retryable = false;
};

struct CommitJobStatus {
  std::string job_id;
  std::string state;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> poll_url;
  std::optional<std::string> phase;
  std::optional<CommitJobReadBack> read_back;
  std::optional<std::string> commit;
  std::optional<std::string> tree;
  std::optional<std::string> ref_name;
  std::optional<std::string> parent;
  // Three states: unset, false and true. Testing the optional alone tells whether a value came,
  // not what it was.
  std::optional<bool> created;
  std::optional<CommitJobError> error;
};

inline constexpr std::string_view describe_expected_commit_job_status = "struct CommitJobStatus";
inline constexpr std::string_view describe_expected_commit_job_read_back =
    "struct CommitJobReadBack";
inline constexpr std::string_view describe_expected_commit_job_error = "struct CommitJobError";

// ---- native filesystems -------------------------------------------------------

struct TreeEntry {
  std::string name;
  std::string oid;
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> size;
};

struct NativeReadPart {
  std::uint64_t offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t logical_len = 0;
  std::string compression;
  std::string content_id;
  std::string hash_algorithm;
  std::optional<std::string> stored_checksum_sha256;
  std::optional<std::string> url;
};

struct NativeDirectBlobTarget {
  std::string blob_id;
  std::uint64_t logical_len = 0;
  bool already_present = false;
  std::optional<std::string> url;
  std::optional<std::string> checksum_sha256;
};

struct NativeFilesystemSnapshot {
  std::string snapshot_id;
  std::uint64_t created_at_ms = 0;
  std::string message;
  std::string snapshot_class;
  std::uint64_t permanence_epoch = 0;
};

struct NativeDirectBlob {
  std::string blob_id;
  std::uint64_t logical_len = 0;
};

struct NativeDirectBlobTargetsRequest {
  std::vector<NativeDirectBlob> blobs;
};

struct NativeMutationDelete {
  std::string path;
};
struct NativeMutationMove {
  std::string from;
  std::string to;
};
struct NativeMutationCopy {
  std::string from;
  std::string to;
};
using NativeMutation = std::variant<NativeMutationDelete, NativeMutationMove, NativeMutationCopy>;

// Mutations keep their vector order in the body. A default-constructed NativeMutation is a delete
// with an empty path, because delete is the first alternative of the variant.
struct NativeMutationsRequest {
  std::string operation_id;
  std::string message;
  std::vector<NativeMutation> mutations;
};

// ---- ingest file entries --------------------------------------------------------

// One chunk of a file: raw SHA-256 digest and length.
struct IngestChunkRef {
  // Raw bytes, not text; the codec in storage_tables.h turns them into 64 hex digits when written.
  std::array<std::uint8_t, 32> hash{};
  std::uint32_t size = 0;
};

// One file of a commit, workspace snapshot or checkpoint body.
struct IngestFileEntry {
  std::string path;
  std::vector<IngestChunkRef> chunks;
  // An engaged but empty string is still sent as empty inline content, whereas an unset optional
  // leaves the key out.
  std::optional<std::string> content;
  std::optional<std::string> file_token;
  std::optional<std::string> oid;
  bool delete_ = false;
  // Text here, unlike the numeric modes of MergeEntry, ConflictTerm and TreeEntry.
  std::optional<std::string> mode;
};

// The service's account of one file of a small-file batch.
struct BatchFileRespWire {
  std::string token;
  std::string oid;
  bool deduplicated = false;
};

inline constexpr std::string_view describe_expected_ingest_staging_wire = "struct IngestStagingWire";
inline constexpr std::string_view describe_expected_batch_upload_resp_wire =
    "struct BatchUploadRespWire";
// Serves as the table name of BatchFileRespWire, so both spell the type alike.
inline constexpr std::string_view describe_expected_batch_file_resp_wire = "struct BatchFileRespWire";

}  // namespace cloud::sdk
