// Content-defined chunking, FastCDC 2020 with normalisation level 1 and the
// unseeded gear table: chunk boundaries follow the bytes, so equal runs give
// equal chunks wherever they lie. The cut points are part of the wire
// contract (the service keys chunks by digest), so they must match the
// published algorithm exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/client_error.h"

namespace cloud::sdk {

inline constexpr std::uint64_t kCdcMinSizeLow = 64, kCdcMinSizeHigh = 1'048'576;
inline constexpr std::uint64_t kCdcAvgSizeLow = 256, kCdcAvgSizeHigh = 4'194'304;
inline constexpr std::uint64_t kCdcMaxSizeLow = 1024, kCdcMaxSizeHigh = 16'777'216;

// The gear table and the mask table of the published algorithm.
extern const std::array<std::uint64_t, 256> kFastCdcGear;
extern const std::array<std::uint64_t, 26> kFastCdcMasks;

struct FastCdcCut {
  std::size_t length;  // bytes of the chunk at the front
  std::uint64_t hash;  // gear hash where it was cut (0 when cut without hashing)
};

class FastCdc {
 public:
  // The sizes are the session's 64-bit values: anything outside the bounds,
  // 2^32 and more included, is refused rather than narrowed.
  static std::expected<FastCdc, std::string> create(std::uint64_t min_size, std::uint64_t avg_size,
                                                    std::uint64_t max_size);

  // Where the front of `data` (n buffered bytes) is cut.
  FastCdcCut cut(const std::uint8_t* data, std::size_t n) const noexcept;

  std::size_t min_size() const noexcept { return min_; }
  std::size_t avg_size() const noexcept { return avg_; }
  std::size_t max_size() const noexcept { return max_; }

 private:
  FastCdc() = default;
  std::size_t min_ = 0, avg_ = 0, max_ = 0;
  std::uint64_t mask_s_ = 0, mask_l_ = 0, mask_s_ls_ = 0, mask_l_ls_ = 0;
};

// Reads up to `size` bytes into `into`; 0 means the end of the stream.
using ChunkRead = std::function<std::expected<std::size_t, IoError>(std::uint8_t* into,
                                                                    std::size_t size)>;

// Cuts a stream chunk by chunk. Holds at most twice max_size bytes, so the
// bytes left after a cut are moved to the front about once per max_size
// bytes instead of after every chunk.
class StreamChunker {
 public:
  // Fails (a Client error) when the buffer cannot be allocated.
  static Result<StreamChunker> create(const FastCdc& cdc);

  // The next chunk, valid until the next call; empty at the end of the
  // stream. A read failure is returned as it came.
  std::expected<std::span<const std::uint8_t>, IoError> next(const ChunkRead& read);

 private:
  StreamChunker(const FastCdc& cdc, std::unique_ptr<std::uint8_t[]> buf, std::size_t cap)
      : cdc_(cdc), buf_(std::move(buf)), cap_(cap) {}
  FastCdc cdc_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace cloud::sdk
