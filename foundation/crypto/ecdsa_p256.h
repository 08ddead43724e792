// ECDSA over P-256 with SHA-256 and the deterministic nonce of RFC 6979
// (HMAC-SHA-256, no extra entropy): equal inputs give equal signatures.
// OpenSSL before 3.2 has no deterministic nonce, so it is derived here and
// only the curve arithmetic is OpenSSL's, in its constant-time forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace cloud::crypto {

using P256Point = std::array<std::uint8_t, 65>;      // uncompressed SEC1: 0x04, X, Y
using P256Signature = std::array<std::uint8_t, 64>;  // r then s, 32 bytes each, big-endian

// A P-256 secret scalar with its public point. The scalar is wiped when the
// key is released.
class P256SigningKey {
 public:
  // A scalar from the kernel's random source, drawn again until it lies in
  // [1, n - 1].
  static std::expected<P256SigningKey, std::string> generate();
  // A given scalar (big-endian); refused outside [1, n - 1].
  static std::expected<P256SigningKey, std::string> from_scalar(std::span<const std::uint8_t, 32> d);

  P256SigningKey(const P256SigningKey&) = delete;
  P256SigningKey& operator=(const P256SigningKey&) = delete;
  P256SigningKey(P256SigningKey&& other) noexcept;
  P256SigningKey& operator=(P256SigningKey&& other) noexcept;
  ~P256SigningKey();

  const P256Point& public_point() const noexcept { return public_; }

  // Signs SHA-256(message). s is kept as computed (not folded into the lower
  // half). Fails only when r or s comes out zero, or OpenSSL cannot allocate.
  std::expected<P256Signature, std::string> sign_sha256(std::string_view message) const;

 private:
  P256SigningKey() = default;
  std::array<std::uint8_t, 32> d_{};
  P256Point public_{};
};

// An uncompressed SEC1 encoding whose coordinates lie below the field prime
// and satisfy the curve equation.
bool p256_point_is_valid(std::span<const std::uint8_t> sec1);

}  // namespace cloud::crypto
