/*
 * Hands out a push source's bytes front to back, from shared memory or an open local file, behind
 * one reader. Opening picks the variant, and reads and skips then move a single position forward,
 * so callers must take chunks in file order. Short memory reads and local file read errors come
 * back as Io errors.
 */
#include "artifact_storage/ingest/push_source.h"

#include <cstring>
#include <new>

namespace cloud::sdk {

Result<void> PushSourceReader::read_exact(void* into, std::size_t n) {
  if (auto* m = std::get_if<Memory>(&state_)) {
    const std::uint64_t size = m->bytes ? m->bytes->size() : 0;
    // A skip may leave the position past the end, so that is tested first: with size 10 and
    // position 12 the unsigned subtraction would wrap and let the read through.
    if (m->position > size || size - m->position < n) {
      return std::unexpected(ClientError::io(unexpected_eof_error()));
    }
    // With null bytes the size counts as 0, so only a zero-length read gets here, and this test
    // keeps it from dereferencing the null pointer.
    if (n > 0) std::memcpy(into, m->bytes->data() + m->position, n);
    m->position += n;
    return {};
  }
  auto r = std::get<LocalFile>(state_).read_exact(into, n);
  if (!r) return std::unexpected(ClientError::io(std::move(r.error())));
  return {};
}

Result<void> PushSourceReader::read_exact_append(std::string& out, std::size_t n) {
  const std::size_t before = out.size();
  try {
    out.resize(before + n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ClientError::client("out of memory: cannot hold a chunk of " +
                                               std::to_string(n) + " bytes"));
  }
  auto r = read_exact(out.data() + before, n);
  // Drops the bytes added by the resize, so a failed read leaves no filler in the caller's buffer.
  if (!r) out.resize(before);
  return r;
}

Result<PushSourceReader> open_push_source(const PushSource& source) {
  if (const auto* b = std::get_if<PushSourceBytes>(&source)) {
    return PushSourceReader(PushSourceReader::Memory{b->bytes, 0});
  }
  if (std::holds_alternative<PushSourceKnownOid>(source)) {
    return std::unexpected(ClientError::client("known-oid sources carry no bytes to upload"));
  }
  const std::string& path = std::holds_alternative<PushSourceFile>(source)
                                ? std::get<PushSourceFile>(source).path
                                : std::get<PushSourceResume>(source).path;
  auto f = LocalFile::open(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return PushSourceReader(std::move(*f));
}

Result<void> skip_push_source(PushSourceReader& reader, std::uint64_t count) {
  if (auto* m = std::get_if<PushSourceReader::Memory>(&reader.state_)) {
    // Compares against the remaining room because the sum itself could wrap to a small,
    // valid-looking position.
    if (count > UINT64_MAX - m->position) {
      return std::unexpected(ClientError::io(bad_seek_error()));
    }
    m->position += count;
    return {};
  }
  auto r = std::get<LocalFile>(reader.state_).seek_forward(count);
  if (!r) return std::unexpected(ClientError::io(std::move(r.error())));
  return {};
}

}  // namespace cloud::sdk
