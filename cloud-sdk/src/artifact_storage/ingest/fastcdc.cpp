#include "artifact_storage/ingest/fastcdc.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <new>

namespace cloud::sdk {

const std::array<std::uint64_t, 256> kFastCdcGear = {
#include "artifact_storage/ingest/gear_table.inc"
};

// Entry b has b one-bits, spread so that each level adds a bit without
// disturbing the others; entry log2(avg) + 1 is the strict mask and entry
// log2(avg) - 1 the loose one.
const std::array<std::uint64_t, 26> kFastCdcMasks = {
    0, 0, 0, 0, 0,
    0x0000000001804110ull, 0x0000000001803110ull, 0x0000000018035100ull,
    0x0000001800035300ull, 0x0000019000353000ull, 0x0000590003530000ull,
    0x0000d90003530000ull, 0x0000d90103530000ull, 0x0000d90303530000ull,
    0x0000d90313530000ull, 0x0000d90f03530000ull, 0x0000d90303537000ull,
    0x0000d90703537000ull, 0x0000d90707537000ull, 0x0000d91707537000ull,
    0x0000d91747537000ull, 0x0000d91767537000ull, 0x0000d93767537000ull,
    0x0000d93777537000ull, 0x0000d93777577000ull, 0x0000db3777577000ull,
};

namespace {

struct GearLs {
  std::array<std::uint64_t, 256> t;
  GearLs() {
    for (std::size_t i = 0; i < 256; ++i) t[i] = kFastCdcGear[i] << 1;
  }
};
const GearLs kGearLs;

}  // namespace

std::expected<FastCdc, std::string> FastCdc::create(std::uint64_t min_size,
                                                    std::uint64_t avg_size,
                                                    std::uint64_t max_size) {
  if (min_size < kCdcMinSizeLow || min_size > kCdcMinSizeHigh || avg_size < kCdcAvgSizeLow ||
      avg_size > kCdcAvgSizeHigh || max_size < kCdcMaxSizeLow || max_size > kCdcMaxSizeHigh) {
    return std::unexpected(
        "chunk sizes of the ingest session are out of range: min " + std::to_string(min_size) +
        ", avg " + std::to_string(avg_size) + ", max " + std::to_string(max_size) +
        " (allowed: min 64 to 1048576, avg 256 to 4194304, max 1024 to 16777216)");
  }
  FastCdc c;
  c.min_ = static_cast<std::size_t>(min_size);
  c.avg_ = static_cast<std::size_t>(avg_size);
  c.max_ = static_cast<std::size_t>(max_size);
  const auto bits = static_cast<std::size_t>(std::lround(std::log2(static_cast<double>(avg_size))));
  c.mask_s_ = kFastCdcMasks[bits + 1];
  c.mask_l_ = kFastCdcMasks[bits - 1];
  c.mask_s_ls_ = c.mask_s_ << 1;
  c.mask_l_ls_ = c.mask_l_ << 1;
  return c;
}

FastCdcCut FastCdc::cut(const std::uint8_t* data, std::size_t n) const noexcept {
  if (n <= min_) return {n, 0};
  const std::size_t end = n < max_ ? n : max_;
  const std::size_t center = (n < avg_ && n <= max_) ? n : avg_;
  const auto& gear = kFastCdcGear;
  const auto& gear_ls = kGearLs.t;
  std::uint64_t hash = 0;
  // Two bytes a step: the even byte goes through the shifted table and the
  // shifted mask, so one shift by two per step stands for two shifts by one.
  std::size_t i = min_ & ~std::size_t{1};
  const std::size_t end_even = end & ~std::size_t{1};
  // Past end nothing is read, even where avg_size lies beyond max_size.
  const std::size_t center_even = std::min(center & ~std::size_t{1}, end_even);
  for (; i < center_even; i += 2) {
    hash = (hash << 2) + gear_ls[data[i]];
    if ((hash & mask_s_ls_) == 0) return {i, hash};
    hash += gear[data[i + 1]];
    if ((hash & mask_s_) == 0) return {i + 1, hash};
  }
  for (; i < end_even; i += 2) {
    hash = (hash << 2) + gear_ls[data[i]];
    if ((hash & mask_l_ls_) == 0) return {i, hash};
    hash += gear[data[i + 1]];
    if ((hash & mask_l_) == 0) return {i + 1, hash};
  }
  return {end, hash};
}

Result<StreamChunker> StreamChunker::create(const FastCdc& cdc) {
  const std::size_t cap = 2 * cdc.max_size();
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[cap]);
  if (!buf) {
    return std::unexpected(
        ClientError::client("out of memory: cannot allocate a chunking buffer of " +
                            std::to_string(cap) + " bytes"));
  }
  return StreamChunker(cdc, std::move(buf), cap);
}

std::expected<std::span<const std::uint8_t>, IoError> StreamChunker::next(const ChunkRead& read) {
  const std::size_t want = cdc_.max_size();
  while (!eof_ && end_ - start_ < want) {
    if (cap_ - start_ < want) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto got = read(buf_.get() + end_, cap_ - end_);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
    }
  }
  const std::size_t n = end_ - start_;
  if (n == 0) return std::span<const std::uint8_t>();
  // The cut sees at most max_size bytes, as if the buffer held no more.
  const std::size_t len = cdc_.cut(buf_.get() + start_, std::min(n, want)).length;
  std::span<const std::uint8_t> chunk(buf_.get() + start_, len);
  start_ += len;
  return chunk;
}

}  // namespace cloud::sdk
