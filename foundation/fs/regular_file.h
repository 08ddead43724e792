#pragma once
// Opening a file that is meant to be regular without waiting on it: a FIFO
// with no writer, a device or a socket fails at once instead of holding the
// open (or every read after it) for ever.
// And, for a read that must see one version of the file, whether it is still
// what was opened once the read has ended.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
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

// Whether the file open at `fd` is still the one `at_open` describes: the
// same device, inode, size, mtime and ctime, to the nanosecond. A rewrite in
// place keeps the size but moves the times, and bytes read across one mix
// two versions; comparing once the read has ended is GNU tar's "file changed
// as we read it". errno when fstat fails.
std::expected<bool, int> unchanged_since_open(int fd, const struct stat& at_open);

// A point in every read that hashes a file, after each read, given the
// file's identity at open and the offset the read has reached: a test hooks
// it to change the file at a chosen point of the read. Nothing is hooked
// outside tests; a hook is set before the reads it watches start.
using HashingReadHook = void (*)(const struct stat& at_open, std::uint64_t reached);
void set_hashing_read_hook(HashingReadHook hook);
void hashing_read_point(const struct stat& at_open, std::uint64_t reached);

}  // namespace cloud::fs
