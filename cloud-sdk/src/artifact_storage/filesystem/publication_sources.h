#pragma once
// The preparation of a native filesystem publication: the content of every
// written file cut into 64 MiB parts named by their SHA-256, identical parts
// kept once, and the ordered list of changes the publish request carries.
// One blocking job; in-memory parts are hashed in parallel.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "artifact_storage/filesystem/blob_targets.h"
#include "artifact_storage/ingest/piece_digests.h"
#include "artifact_storage/storage_records.h"
#include "core/client_error.h"

namespace cloud::sdk {

inline constexpr std::uint64_t PUBLICATION_PART_SIZE = 64ull << 20;
inline constexpr std::size_t MAX_UNIQUE_PUBLICATION_PARTS = 4096;

// The content of a local file, read when the job runs.
struct NativeLocalContent {
  std::string local_path;
};

struct NativePublishSource {
  std::string path;  // inside the filesystem, already checked
  std::variant<std::shared_ptr<const std::string>, NativeLocalContent> content;
};

// One set of changes to a filesystem: writes of bytes and of local files,
// then deletions, moves and copies, each in the caller's order.
struct FilesystemChanges {
  std::vector<NativePublishSource> byte_writes;
  std::vector<NativePublishSource> path_writes;
  std::vector<std::string> deletes;
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::pair<std::string, std::string>> copies;

  bool has_writes() const { return !byte_writes.empty() || !path_writes.empty(); }
  bool empty() const {
    return !has_writes() && deletes.empty() && moves.empty() && copies.empty();
  }
};

// Where the bytes of a part are found again for its upload.
struct NativeFileRange {
  std::shared_ptr<const std::string> local_path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using NativeBlobSource = std::variant<Piece, NativeFileRange>;

struct NativeMutationPut {
  std::string path;
  std::vector<NativeBlobRef> blobs;  // in file order, repeats kept
};
using NativePublishMutation =
    std::variant<NativeMutationPut, NativeMutationDelete, NativeMutationMove, NativeMutationCopy>;

struct PreparedPublication {
  std::vector<NativePublishMutation> mutations;
  // Every distinct part of at least one byte, by blob id; the first
  // occurrence's source is kept.
  std::map<std::string, NativeBlobSource> unique_blobs;
};

// Puts of the in-memory writes, then of the local files, then deletes, moves
// and copies, each in input order. Blocks its thread: run it on the blocking
// pool.
Result<PreparedPublication> digest_publication_sources(
    std::vector<NativePublishSource> byte_writes, std::vector<NativePublishSource> path_writes,
    std::vector<std::string> deletes, std::vector<std::pair<std::string, std::string>> moves,
    std::vector<std::pair<std::string, std::string>> copies);

}  // namespace cloud::sdk
