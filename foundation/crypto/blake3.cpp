/*
 * Keeps the C library's hasher behind a pointer, so users of the class need not include its
 * header. A moved-from hasher has no state and must not be used until another is assigned to it.
 */
#include "foundation/crypto/blake3.h"

#include <blake3.h>

namespace cloud::crypto {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

Blake3Hasher& Blake3Hasher::update(const void* data, std::size_t size) {
  blake3_hasher_update(&s_->h, data, size);
  return *this;
}

Blake3Digest Blake3Hasher::finish() {
  Blake3Digest out{};
  blake3_hasher_finalize(&s_->h, out.data(), out.size());
  // Finalising does not reset the C state, so it is initialised again here.
  blake3_hasher_init(&s_->h);
  return out;
}

Blake3Digest blake3(std::string_view bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finish();
}

}  // namespace cloud::crypto
