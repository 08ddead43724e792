/*
 * Encodes a buffer of 8-bit RGBA pixels as a PNG held in memory. After the size checks come the
 * signature and the header chunk, then each row is filtered and fed to one zlib stream that runs
 * across the whole image. Compressed bytes collect in a fixed window that is written out as an
 * IDAT chunk when full and once more at the end, before the closing IEND. Rows must go in from top
 * to bottom, since both the filters and the stream depend on what came before. Failures return a
 * message and drop the partial image.
 */
#include "foundation/codec/png.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace cloud::codec {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// One IDAT per this many compressed bytes; decoders take any split.
constexpr std::size_t kIdatChunk = 256 * 1024;
constexpr int kLevel = 6;

// PNG stores its integers with the highest byte first, whatever the byte order of the machine.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t n) {
  put_u32(out, static_cast<std::uint32_t>(n));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (n != 0) out.insert(out.end(), data, data + n);
  // The checksum covers the type and the data but not the length, so `start` is taken after the
  // length is written.
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(n + 4));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // Ties go to a, then b, then c; decoders repeat this choice, so the order is part of the format.
  // For a = 10, b = 20, c = 15 the estimate p is 15, the distances are 5, 5 and 0, and c is
  // returned.
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Filters `row` against `prior` (null for the first row) with the filter
// whose output has the smallest sum of absolute values, the usual heuristic.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t n,
                std::array<std::vector<std::uint8_t>, 5>& trial, std::vector<std::uint8_t>& out) {
  // Bytes per pixel: the left neighbour is the same channel of the previous pixel, and counts as 0
  // for the first pixel.
  constexpr std::size_t bpp = 4;
  std::size_t best = 0;
  std::uint64_t best_score = UINT64_MAX;
  for (std::size_t f = 0; f < 5; ++f) {
    auto& t = trial[f];
    // One byte more than the row, because each filtered row starts with the number of its filter.
    t.resize(n + 1);
    t[0] = static_cast<std::uint8_t>(f);
    std::uint64_t score = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = prior != nullptr ? prior[i] : 0;
      const int c = (i >= bpp && prior != nullptr) ? prior[i - bpp] : 0;
      int predicted = 0;
      switch (f) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: break;
      }
      // The difference wraps modulo 256, which the decoder's addition undoes. A byte of 3
      // predicted as 5 is stored as 254 and scored as 2, its distance from zero.
      const auto v = static_cast<std::uint8_t>(row[i] - predicted);
      t[i + 1] = v;
      score += v < 128 ? v : 256 - v;
    }
    // On equal scores the lower filter number stays, so a row of zeros uses filter 0.
    if (score < best_score) {
      best_score = score;
      best = f;
    }
  }
  // Swapping avoids a copy; the trial slot receives the old buffer, which the next row resizes and
  // overwrites.
  out.swap(trial[best]);
}

struct Deflater {
  z_stream z{};
  // Set only after deflateInit succeeds, so the destructor releases the stream on every later
  // return and never touches one that was not started.
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
    return std::unexpected("image dimensions are out of range");
  }
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (rgba.size() != stride * height) return std::unexpected("pixel buffer does not match the image size");

  std::vector<std::uint8_t> out(kSignature, kSignature + 8);
  std::uint8_t ihdr[13] = {};
  // Splits both sizes into big-endian bytes: a width of 800 becomes 0, 0, 3, 32.
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // Bytes 10 to 12 keep their zeros, which stand for deflate compression, the standard filter set
  // and no interlacing.
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // colour type: RGBA
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);

  Deflater d;
  if (deflateInit(&d.z, kLevel) != Z_OK) return std::unexpected("zlib could not start a stream");
  d.ready = true;
  std::vector<std::uint8_t> compressed(kIdatChunk);
  std::array<std::vector<std::uint8_t>, 5> trial;
  std::vector<std::uint8_t> filtered;
  d.z.next_out = compressed.data();
  d.z.avail_out = static_cast<uInt>(compressed.size());
  // Compressed bytes gather in `compressed`; a full window becomes one IDAT.
  auto pump = [&](int flush) -> std::expected<void, std::string> {
    for (;;) {
      const int rc = deflate(&d.z, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected("zlib stream error");
      const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : d.z.avail_in == 0;
      // Without Z_FINISH a partly filled window is kept for the next row, so small rows share one
      // IDAT. Z_FINISH also writes out the last partial window.
      if (d.z.avail_out == 0 || (done && flush == Z_FINISH)) {
        const std::size_t made = compressed.size() - d.z.avail_out;
        if (made != 0) put_chunk(out, "IDAT", compressed.data(), made);
        d.z.next_out = compressed.data();
        d.z.avail_out = static_cast<uInt>(compressed.size());
      }
      if (done) return {};
    }
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    // Checked once per row, so a call can overrun the deadline by the work on one row or by the
    // final flush.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::unexpected("deadline passed");
    const std::uint8_t* row = rgba.data() + stride * y;
    // The filters predict from the original pixels of the row above, not from its filtered form,
    // so the pointer goes into `rgba`.
    filter_row(row, y == 0 ? nullptr : row - stride, stride, trial, filtered);
    d.z.next_in = filtered.data();
    d.z.avail_in = static_cast<uInt>(filtered.size());
    if (auto ok = pump(Z_NO_FLUSH); !ok) return std::unexpected(ok.error());
  }
  // Makes zlib release what it still holds and end the stream, which has to happen before IEND.
  if (auto ok = pump(Z_FINISH); !ok) return std::unexpected(ok.error());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace cloud::codec
