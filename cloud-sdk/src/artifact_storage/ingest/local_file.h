// A local file opened for hashing or upload: never through a symbolic link
// swapped in at the last path component, and only when it is a regular file
// (a FIFO or device would block or never end). Its size is taken from the
// open descriptor, so it describes the very file that is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/client_error.h"

namespace cloud::sdk {

class LocalFile {
 public:
  // Client error for a path holding NUL; Io error when the file cannot be
  // opened or examined, is a link, or is not a regular file.
  static Result<LocalFile> open(const std::string& path);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  std::uint64_t size_at_open() const noexcept { return size_; }

  // Up to n bytes; 0 at the end. A read that a signal interrupts is resumed.
  std::expected<std::size_t, IoError> read_some(void* into, std::size_t n);
  // Exactly n bytes, or "failed to fill whole buffer" when the file ends first.
  std::expected<void, IoError> read_exact(void* into, std::size_t n);
  std::expected<void, IoError> seek_to(std::uint64_t offset);
  std::expected<void, IoError> seek_forward(std::uint64_t count);

 private:
  LocalFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

IoError unexpected_eof_error();
IoError bad_seek_error();

}  // namespace cloud::sdk
