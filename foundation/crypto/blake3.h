// BLAKE3 (unkeyed hash, 32-byte output) over the official C implementation:
// one-shot and streaming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace cloud::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;

  Blake3Hasher& update(const void* data, std::size_t size);
  Blake3Hasher& update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
  // The digest of everything fed since construction or the last finish();
  // the hasher then starts a new message.
  Blake3Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Blake3Digest blake3(std::string_view bytes);

}  // namespace cloud::crypto
