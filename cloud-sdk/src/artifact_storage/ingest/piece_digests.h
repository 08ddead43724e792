// SHA-256 of many in-memory pieces at once, for publishing content in pieces:
// the pieces are shared among the runtime's blocking threads and come back
// in their order, each with its digest.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud::sdk {

// A run of bytes in a shared buffer: a whole buffer or a slice of a larger
// one, handed around without copying.
struct Piece {
  std::shared_ptr<const std::string> buffer;
  std::size_t offset = 0;
  std::size_t size = 0;

  static Piece whole(std::shared_ptr<const std::string> b) {
    const std::size_t n = b ? b->size() : 0;
    return Piece{std::move(b), 0, n};
  }
  std::string_view bytes() const {
    return buffer ? std::string_view(*buffer).substr(offset, size) : std::string_view();
  }
};

// Pairs (64 lower-case hex digits of the piece's SHA-256, the piece), in the
// input order. Blocks until all are hashed, the calling thread hashing too,
// so it is safe from a blocking-pool thread even when the pool is busy; it
// must not be called from an asynchronous task. Throws std::bad_alloc only
// when memory runs out.
std::vector<std::pair<std::string, Piece>> sha256_hex_pieces_parallel(std::vector<Piece> pieces);

}  // namespace cloud::sdk
