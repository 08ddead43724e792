#pragma once
// Opening a file that is meant to be regular without waiting on it: a FIFO
// with no writer, a device or a socket fails at once instead of holding the
// open (or every read after it) for ever.

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <string>

#include "foundation/fs/unique_fd.h"

namespace cloud::fs {

struct RegularFileError {
  int code = 0;                // errno of the failed call; 0 when `found` says what stood there
  const char* found = nullptr;  // "a FIFO", "a socket", "a character device", ...

  // "not a regular file (a FIFO)", or "No such file or directory (os error 2)".
  std::string text() const;
};

struct RegularFile {
  UniqueFd fd;
  struct stat st {};  // of the descriptor, so of the very file read
};

// Opens `path` with `flags` (O_CLOEXEC, O_NOCTTY and, for the open only,
// O_NONBLOCK added) and keeps it only when it is a regular file; the
// descriptor returned blocks as usual. A path holding NUL is EINVAL.
std::expected<RegularFile, RegularFileError> open_regular_file(const std::string& path,
                                                               int flags = O_RDONLY);

}  // namespace cloud::fs
