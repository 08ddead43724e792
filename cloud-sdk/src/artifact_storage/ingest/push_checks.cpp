/*
 * Holds two checks used around a push: one rejects paths that are not in plain relative form, the
 * other picks the chunks that still have to be sent one by one. Neither does I/O or keeps state.
 */
#include <string>

#include "artifact_storage/ingest/push_source.h"
#include "foundation/text/quoted.h"

namespace cloud::sdk {

namespace {

// Walks the parts between slashes: "a/b.txt" passes, while "/a", "a/", "a//b", "a/../b" and the
// empty path fail.
bool canonical(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<void> check_repo_relative_path(std::string_view path, std::string_view what) {
  if (canonical(path)) return {};
  return std::unexpected(ClientError::client(std::string(what) +
                                             " must be a canonical repository-relative path, got " +
                                             text::quoted(path)));
}

std::set<ChunkDigest> collect_missing_chunk_records(std::span<const HashedFile> files,
                                                    std::span<const bool> uploaded_whole,
                                                    const std::set<ChunkDigest>& missing) {
  std::set<ChunkDigest> out;
  // Flags match files by index; the shorter length bounds the loop. The set keeps a chunk shared
  // by several files once.
  const std::size_t n = std::min(files.size(), uploaded_whole.size());
  for (std::size_t i = 0; i < n; ++i) {
    const HashedFile& f = files[i];
    if (uploaded_whole[i] || f.delete_ || f.known_oid) continue;
    for (const auto& c : f.chunks) {
      if (missing.contains(c.digest)) out.insert(c.digest);
    }
  }
  return out;
}

}  // namespace cloud::sdk
