/*
 * Hashes what a publication writes and builds the ordered change list for it. In-memory contents
 * are cut into pieces and hashed in parallel; local files are read one after another through a
 * single buffer. Both roads append a blob reference per part to the file's put and record the
 * part's source once in unique_blobs, from which the upload can find the bytes again. Any failing
 * file ends the whole job with an error, so a partial change list is not returned.
 */
#include "artifact_storage/filesystem/publication_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/regular_file.h"
#include "foundation/text/utf8.h"

namespace cloud::sdk {

namespace {

// The 32 digest bytes are viewed as chars because hex_encode takes a string view; the result has
// 64 characters.
std::string sha256_hex(std::string_view bytes) {
  const auto d = crypto::sha256(bytes);
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A path on this platform may hold bytes that are not UTF-8, so it is converted lossily for the
// message.
ClientError source_error(std::string_view what, const std::string& local_path, std::string_view why) {
  return ClientError::client(std::string(what) + " " + text::to_utf8_lossy(local_path) + ": " +
                             std::string(why));
}

std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Exactly `n` bytes at `offset`; a short read is continued, the end of the
// file before `n` is an error.
Result<void> read_exact_at(int fd, char* into, std::size_t n, std::uint64_t offset,
                           const std::string& local_path) {
  std::size_t got = 0;
  while (got < n) {
    // pread takes its own offset and leaves the file position alone, so a continued read just adds
    // what it already got.
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(source_error("reading native publication source", local_path, os_text(errno)));
    // Zero means the end of the file: it has become shorter than the size taken when it was
    // opened.
    if (r == 0)
      return std::unexpected(
          source_error("reading native publication source", local_path, "failed to fill whole buffer"));
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// An empty file is still described by one reference, the digest of no bytes with size 0. It is not
// entered in unique_blobs, so there is nothing to upload for it.
NativeBlobRef empty_part() { return NativeBlobRef{sha256_hex({}), 0}; }

}  // namespace

Result<PreparedPublication> digest_publication_sources(
    std::vector<NativePublishSource> byte_writes, std::vector<NativePublishSource> path_writes,
    std::vector<std::string> deletes, std::vector<std::pair<std::string, std::string>> moves,
    std::vector<std::pair<std::string, std::string>> copies) {
  PreparedPublication out;

  for (auto& write : byte_writes) {
    // A null pointer, or a source holding the other alternative, counts as empty content.
    auto* held = std::get_if<std::shared_ptr<const std::string>>(&write.content);
    std::shared_ptr<const std::string> content =
        held && *held ? *held : std::make_shared<const std::string>();
    NativeMutationPut put{std::move(write.path), {}};
    const std::size_t n = content->size();
    if (n == 0) {
      put.blobs.push_back(empty_part());
    } else {
      // Pieces share ownership of the content instead of copying it. With 150 MiB they start at 0,
      // 64 and 128 MiB, and the last one holds 22 MiB.
      std::vector<Piece> pieces;
      for (std::size_t at = 0; at < n; at += PUBLICATION_PART_SIZE)
        pieces.push_back(Piece{content, at, std::min<std::size_t>(PUBLICATION_PART_SIZE, n - at)});
      // The digests have to come back in piece order, since blobs lists the parts as they follow
      // each other in the file.
      for (auto& [digest, piece] : sha256_hex_pieces_parallel(std::move(pieces))) {
        put.blobs.push_back(NativeBlobRef{digest, piece.size});
        // The digest and the piece are moved from here, so the reference above must be built
        // first.
        out.unique_blobs.try_emplace(std::move(digest), std::move(piece));
      }
    }
    out.mutations.push_back(std::move(put));
  }

  for (auto& write : path_writes) {
    auto* local = std::get_if<NativeLocalContent>(&write.content);
    const std::string local_path = local ? local->local_path : std::string();
    NativeMutationPut put{std::move(write.path), {}};
    // The system call would end the path at the NUL and open a different file than the one named.
    if (local_path.find('\0') != std::string::npos)
      return std::unexpected(
          source_error("opening native publication source", local_path, "path holds a NUL byte"));
    // A FIFO, device or socket under the expected name fails here at once:
    // opening one blocking could wait for ever.
    auto opened = fs::open_regular_file(local_path);
    if (!opened)
      return std::unexpected(
          source_error("opening native publication source", local_path, opened.error().text()));
    const fs::UniqueFd& fd = opened->fd;
    const struct stat& st = opened->st;
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size == 0) {
      put.blobs.push_back(empty_part());
    } else {
      auto shared_path = std::make_shared<const std::string>(local_path);
      // Sized for the largest part and reused for all of them, so a file of any size needs at most
      // 64 MiB here.
      std::string buffer(static_cast<std::size_t>(std::min(size, PUBLICATION_PART_SIZE)), '\0');
      for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t len = static_cast<std::size_t>(std::min(size - offset, PUBLICATION_PART_SIZE));
        if (auto ok = read_exact_at(fd.get(), buffer.data(), len, offset, local_path); !ok)
          return std::unexpected(std::move(ok.error()));
        fs::hashing_read_point(st, offset + len);
        std::string digest = sha256_hex(std::string_view(buffer.data(), len));
        put.blobs.push_back(NativeBlobRef{digest, len});
        // Keeps the place of the part, not its bytes; the buffer is overwritten by the next part.
        out.unique_blobs.try_emplace(std::move(digest), NativeFileRange{shared_path, offset, len});
        offset += len;
      }
      // What is published under a digest must be what was hashed, and the
      // parts read before a rewrite in place (same size, new times) may be
      // ones the service holds, which are neither uploaded nor read again.
      if (auto same = fs::unchanged_since_open(fd.get(), st); !same || !*same)
        return std::unexpected(source_error("reading native publication source", local_path,
                                            "file changed while hashing"));
    }
    out.mutations.push_back(std::move(put));
  }

  for (auto& p : deletes) out.mutations.push_back(NativeMutationDelete{std::move(p)});
  for (auto& [from, to] : moves) out.mutations.push_back(NativeMutationMove{std::move(from), std::move(to)});
  for (auto& [from, to] : copies) out.mutations.push_back(NativeMutationCopy{std::move(from), std::move(to)});

  // Counts distinct parts after all sources are hashed, so repeated and empty parts do not use up
  // the limit. Exactly 4096 still passes.
  if (out.unique_blobs.size() > MAX_UNIQUE_PUBLICATION_PARTS)
    return std::unexpected(ClientError::client(
        "native publication contains " + std::to_string(out.unique_blobs.size()) +
        " unique non-empty parts; the maximum is 4096"));
  return out;
}

}  // namespace cloud::sdk
