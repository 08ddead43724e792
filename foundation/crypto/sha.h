// SHA-1 and SHA-256 over OpenSSL's EVP digests: one-shot and streaming.
//
// OpenSSL can fail only when it cannot allocate; these then throw
// std::bad_alloc, as operator new would, so callers that turn allocation
// failures into errors handle both the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cloud::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

namespace detail {
enum class Algo { Sha1, Sha256 };

// One EVP context, kept across finish() so a streaming hasher can be reused
// for many messages without a new allocation each time.
class EvpHasher {
 public:
  explicit EvpHasher(Algo algo);
  ~EvpHasher();
  EvpHasher(EvpHasher&& other) noexcept;
  EvpHasher& operator=(EvpHasher&& other) noexcept;
  EvpHasher(const EvpHasher&) = delete;
  EvpHasher& operator=(const EvpHasher&) = delete;

  void update(const void* data, std::size_t size);
  // Writes the digest and starts a new message.
  void finish(std::uint8_t* out);

 private:
  Algo algo_;
  void* ctx_;  // EVP_MD_CTX
};

void oneshot(Algo algo, const void* data, std::size_t size, std::uint8_t* out);
}  // namespace detail

template <detail::Algo A, class DigestT>
class Hasher {
 public:
  using Digest = DigestT;
  Hasher() : h_(A) {}

  Hasher& update(const void* data, std::size_t size) {
    h_.update(data, size);
    return *this;
  }
  Hasher& update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
  Hasher& update(std::span<const std::uint8_t> bytes) {
    return update(bytes.data(), bytes.size());
  }

  // The digest of everything fed since construction or the last finish();
  // the hasher is then ready for a new message.
  Digest finish() {
    Digest d;
    h_.finish(d.data());
    return d;
  }

 private:
  detail::EvpHasher h_;
};

using Sha1 = Hasher<detail::Algo::Sha1, Sha1Digest>;
using Sha256 = Hasher<detail::Algo::Sha256, Sha256Digest>;

inline Sha1Digest sha1(const void* data, std::size_t size) {
  Sha1Digest d;
  detail::oneshot(detail::Algo::Sha1, data, size, d.data());
  return d;
}
inline Sha1Digest sha1(std::string_view bytes) { return sha1(bytes.data(), bytes.size()); }

inline Sha256Digest sha256(const void* data, std::size_t size) {
  Sha256Digest d;
  detail::oneshot(detail::Algo::Sha256, data, size, d.data());
  return d;
}
inline Sha256Digest sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }
inline Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return sha256(bytes.data(), bytes.size());
}

}  // namespace cloud::crypto
