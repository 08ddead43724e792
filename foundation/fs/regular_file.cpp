/*
 * Opens a path without blocking, keeps the descriptor only if fstat shows a regular file, and
 * returns it with that stat. A reader can later pass the same stat to unchanged_since_open to
 * learn whether the file changed meanwhile. The hook, shared by all threads through one atomic
 * pointer, runs wherever a reader calls hashing_read_point.
 */
#include "foundation/fs/regular_file.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace cloud::fs {
namespace {

// Returns string literals, so RegularFileError can hold the bare pointer without owning it.
const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    default: return "a special file";
  }
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::atomic<HashingReadHook> g_hashing_read_hook{nullptr};

}  // namespace

std::string RegularFileError::text() const {
  if (code != 0) return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  return std::string("not a regular file (") + (found ? found : "a special file") + ")";
}

std::expected<RegularFile, RegularFileError> open_regular_file(const std::string& path, int flags) {
  // c_str() would end at the NUL, so "a\0b" would open "a".
  if (path.find('\0') != std::string::npos) return std::unexpected(RegularFileError{EINVAL});
  // The mode 0666, less the umask, matters only when `flags` can create the file.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd.valid()) {
    // Saved first, since the stat below may overwrite errno.
    const int err = errno;
    // A socket, or a FIFO opened for writing with no reader, refuses the open
    // with ENXIO: say what stands there rather than "no such device".
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(RegularFileError{0, kind_of(st.st_mode)});
    return std::unexpected(RegularFileError{err});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(RegularFileError{errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(RegularFileError{0, kind_of(st.st_mode)});
  // O_NONBLOCK was needed only for the open; it stays set when the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
      return std::unexpected(RegularFileError{errno});
  }
  return RegularFile{std::move(fd), st};
}

std::expected<bool, int> unchanged_since_open(int fd, const struct stat& at_open) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(errno);
  // ctime also catches a rewrite whose mtime was set back, but a chmod or a new hard link moves it
  // too and counts as a change.
  return now.st_dev == at_open.st_dev && now.st_ino == at_open.st_ino &&
         now.st_size == at_open.st_size && same_time(now.st_mtim, at_open.st_mtim) &&
         same_time(now.st_ctim, at_open.st_ctim);
}

void set_hashing_read_hook(HashingReadHook hook) {
  g_hashing_read_hook.store(hook, std::memory_order_release);
}

void hashing_read_point(const struct stat& at_open, std::uint64_t reached) {
  // Loaded once, so the pointer tested is the pointer called even if another thread resets the
  // hook in between.
  if (HashingReadHook hook = g_hashing_read_hook.load(std::memory_order_acquire)) hook(at_open, reached);
}

}  // namespace cloud::fs
