/*
 * Computes SHA-1 and SHA-256 digests through OpenSSL's EVP calls, in one call or through a context
 * fed piece by piece. The constructor leaves the context initialised, update() feeds it, and
 * finish() writes the digest and initialises it again. Each EvpHasher owns its context, and a move
 * hands it over.
 */
#include "foundation/crypto/sha.h"

#include <openssl/evp.h>

#include <new>
#include <utility>

namespace cloud::crypto::detail {

namespace {

// Fetched once: EVP_sha256() and friends look the implementation up again on
// every init, which costs more than hashing a small chunk.
const EVP_MD* md_of(Algo algo) {
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = algo == Algo::Sha1 ? sha1 : sha256;
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

EvpHasher::EvpHasher(Algo algo) : algo_(algo), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(as_ctx(ctx_), md_of(algo_), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    EVP_MD_CTX_free(as_ctx(ctx_));
    throw std::bad_alloc();
  }
}

EvpHasher::~EvpHasher() { EVP_MD_CTX_free(as_ctx(ctx_)); }

// The source keeps a null context, which EVP_MD_CTX_free ignores when the source is destroyed.
EvpHasher::EvpHasher(EvpHasher&& other) noexcept
    : algo_(other.algo_), ctx_(std::exchange(other.ctx_, nullptr)) {}

EvpHasher& EvpHasher::operator=(EvpHasher&& other) noexcept {
  // Without this test a self-move would free the context and then keep using it.
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    algo_ = other.algo_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void EvpHasher::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), data, size) != 1) throw std::bad_alloc();
}

void EvpHasher::finish(std::uint8_t* out) {
  unsigned int n = 0;
  // A finalised context takes no more data until it is initialised again.
  if (EVP_DigestFinal_ex(as_ctx(ctx_), out, &n) != 1 ||
      EVP_DigestInit_ex2(as_ctx(ctx_), md_of(algo_), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void oneshot(Algo algo, const void* data, std::size_t size, std::uint8_t* out) {
  unsigned int n = 0;
  // EVP_Digest reads no bytes when size is 0, but wants a valid pointer.
  static const char kNothing = 0;
  if (EVP_Digest(size == 0 ? &kNothing : data, size, out, &n, md_of(algo), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

}  // namespace cloud::crypto::detail
