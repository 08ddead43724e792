/*
 * Compresses bytes into a gzip stream and passes the result to another sink, and also holds the
 * file descriptor sink. GzipWriter::write feeds input to zlib through Impl::pump, which hands each
 * piece of output on as it appears. zlib may hold data back between writes, so the stream is
 * complete only after finish() has succeeded. The sink passed in is held by reference and must
 * outlive the writer's use of it.
 */
#include "foundation/archive/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string>

namespace cloud::archive {

namespace {

// Output is handed on in pieces of this size.
constexpr std::size_t kOutChunk = 64 * 1024;
// zlib takes at most uInt bytes per call.
constexpr std::size_t kMaxIn = 1u << 30;

class ZlibCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zlib"; }
  std::string message(int code) const override {
    switch (code) {
      case Z_STREAM_ERROR: return "zlib stream error";
      case Z_MEM_ERROR: return "zlib is out of memory";
      case Z_BUF_ERROR: return "zlib buffer error";
      case Z_VERSION_ERROR: return "zlib version mismatch";
      default: return "zlib error " + std::to_string(code);
    }
  }
};

}  // namespace

const std::error_category& zlib_category() noexcept {
  // One shared instance matters because error codes compare their categories by address.
  static const ZlibCategory c;
  return c;
}

Status FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest; a call
    // interrupted by a signal is tried again.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct GzipWriter::Impl {
  ByteSink& out;
  z_stream z{};
  int init = Z_OK;
  bool finished = false;
  std::string buf = std::string(kOutChunk, '\0');

  Impl(ByteSink& o, int level) : out(o) {
    // 15 window bits plus 16 asks zlib for the gzip container.
    init = deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~Impl() {
    // deflateEnd may only run on a stream that deflateInit2 set up.
    if (init == Z_OK) deflateEnd(&z);
  }

  Status pump(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through on purpose: it only means no progress was possible, as when the
      // last input was used up just as `buf` became full.
      if (rc == Z_STREAM_ERROR) return std::unexpected(std::error_code(rc, zlib_category()));
      std::size_t have = buf.size() - z.avail_out;
      if (have > 0) {
        if (auto w = out.write(std::string_view(buf.data(), have)); !w) return w;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      // Space left in `buf` shows that zlib has no more output pending for now. A full buffer
      // calls for another round even when all input is taken.
      if (z.avail_out != 0 && z.avail_in == 0) return {};
    }
  }
};

GzipWriter::GzipWriter(ByteSink& out, int level) : impl_(std::make_unique<Impl>(out, level)) {}
// Defined here because unique_ptr needs the complete Impl to delete it. Destruction does not call
// finish(), so the trailer is left unwritten unless the caller did.
GzipWriter::~GzipWriter() = default;

Status GzipWriter::write(std::string_view bytes) {
  if (impl_->init != Z_OK) return std::unexpected(std::error_code(impl_->init, zlib_category()));
  if (impl_->finished) return std::unexpected(std::error_code(Z_STREAM_ERROR, zlib_category()));
  while (!bytes.empty()) {
    // Keeps the length within uInt: 3 GiB of input goes through as three pieces of 1 GiB.
    std::size_t n = std::min(bytes.size(), kMaxIn);
    impl_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    impl_->z.avail_in = static_cast<uInt>(n);
    if (auto s = impl_->pump(Z_NO_FLUSH); !s) return s;
    bytes.remove_prefix(n);
  }
  return {};
}

Status GzipWriter::finish() {
  if (impl_->init != Z_OK) return std::unexpected(std::error_code(impl_->init, zlib_category()));
  if (impl_->finished) return {};
  impl_->z.next_in = nullptr;
  impl_->z.avail_in = 0;
  auto s = impl_->pump(Z_FINISH);
  // Set only on success; from then on write() is refused, even with no bytes, and another finish()
  // returns at once without a second trailer.
  if (s) impl_->finished = true;
  return s;
}

}  // namespace cloud::archive
