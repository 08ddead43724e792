#pragma once
// Where archive and compression writers put their bytes. A failing write
// reports an error code (the system's errno category for file writes).

#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

namespace cloud::archive {

using Status = std::expected<void, std::error_code>;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Writes to a descriptor it does not own, all of every piece.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace cloud::archive
