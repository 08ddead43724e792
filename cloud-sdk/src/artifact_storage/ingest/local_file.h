// A local file opened for hashing or upload: never through a symbolic link
// swapped in at the last path component, and only when it is a regular file
// (a FIFO or device would block or never end). Its size and identity are
// taken from the open descriptor, so they describe the very file that is read.
#pragma once

#include <sys/stat.h>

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

  std::uint64_t size_at_open() const noexcept { return static_cast<std::uint64_t>(st_.st_size); }
  const struct stat& stat_at_open() const noexcept { return st_; }
  // False when device, inode, size, mtime or ctime moved since the open.
  std::expected<bool, IoError> unchanged_since_open() const;

  // Up to n bytes; 0 at the end. A read that a signal interrupts is resumed.
  std::expected<std::size_t, IoError> read_some(void* into, std::size_t n);
  // Exactly n bytes, or "failed to fill whole buffer" when the file ends first.
  std::expected<void, IoError> read_exact(void* into, std::size_t n);
  std::expected<void, IoError> seek_to(std::uint64_t offset);
  std::expected<void, IoError> seek_forward(std::uint64_t count);

 private:
  LocalFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  int fd_ = -1;
  struct stat st_ {};
};

IoError unexpected_eof_error();
IoError bad_seek_error();

}  // namespace cloud::sdk
