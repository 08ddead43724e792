/*
 * Writes a line to a descriptor in a loop over write(2), holding one process-wide mutex that a
 * fork hook rebuilds in the child.
 */
#include "foundation/runtime/output_line.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace cloud::rt {

std::mutex& output_lock() {
  static std::mutex m;
  // Initialized once, so repeated calls don't stack up fork handlers.
  static const bool fork_safe = [] {
    ::pthread_atfork(nullptr, nullptr, [] { new (&m) std::mutex(); });
    return true;
  }();
  (void)fork_safe;
  return m;
}

std::expected<void, std::string> write_line(int fd, std::string_view line, std::string_view name) {
  std::lock_guard lock(output_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EBADF) return {};  // descriptor closed: the line is dropped
      return std::unexpected("failed printing to " + std::string(name) + ": " + std::strerror(err) +
                             " (os error " + std::to_string(err) + ")");
    }
    // If 3 of 10 bytes went out, the next write starts at byte 3 with 7 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace cloud::rt
