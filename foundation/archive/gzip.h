#pragma once
// A gzip stream over zlib's deflate, written through to another sink.

#include <memory>

#include "foundation/archive/byte_sink.h"

namespace cloud::archive {

class GzipWriter final : public ByteSink {
 public:
  // `level` as zlib's: 1 is fastest, 9 smallest.
  GzipWriter(ByteSink& out, int level);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::string_view bytes) override;
  // Flushes the last block and the gzip trailer; no writes after it.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error category of zlib failures.
const std::error_category& zlib_category() noexcept;

}  // namespace cloud::archive
