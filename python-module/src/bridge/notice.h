#pragma once
// The retry notice of the blocking path, written straight to descriptor 2.
// No Python header: it is written with the GIL released.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <expected>
#include <string>
#include <string_view>

namespace cloud::py {

// The one lock of every line written to descriptors 1 and 2.
inline std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

// "Retrying {label} after {d:.2f} seconds. Retry count: {n}. Retryable exception: {display}\n"
inline std::string format_retry_notice(std::string_view label, double delay_secs, std::uint64_t count,
                                std::string_view display) {
  char delay[64];
  std::snprintf(delay, sizeof delay, "%.2f", delay_secs);
  std::string line = "Retrying ";
  line += label;
  line += " after ";
  line += delay;
  line += " seconds. Retry count: ";
  line += std::to_string(count);
  line += ". Retryable exception: ";
  line += display;
  line += '\n';
  return line;
}

// One line with a single write(2) under the output lock (continued after a
// partial write or EINTR). A closed descriptor drops the line; any other error
// comes back as "failed printing to {name}: {error}".
inline std::expected<void, std::string> write_line(int fd, std::string_view line,
                                                  std::string_view name) {
  std::lock_guard lock(output_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EBADF) return {};  // descriptor closed: the line is dropped
      return std::unexpected("failed printing to " + std::string(name) + ": " +
                             std::strerror(err) + " (os error " + std::to_string(err) + ")");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace cloud::py
