#pragma once
// The retry notice of the blocking path, written straight to descriptor 2.
// No Python header: it is written with the GIL released.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <expected>
#include <string>
#include <string_view>

namespace cloud::py {

// The one lock of every line written to descriptors 1 and 2. A forked child
// starts with it free: the thread that held it in the parent (perhaps stuck
// on a full pipe) does not exist there, and the forking thread never holds it.
inline std::mutex& output_lock() {
  static std::mutex m;
  static const bool fork_safe = [] {
    ::pthread_atfork(nullptr, nullptr, [] { new (&m) std::mutex(); });
    return true;
  }();
  (void)fork_safe;
  return m;
}

// "Retrying {label} after {d:.2f} seconds. Retry count: {n}. Retryable exception: {display}\n"
inline std::string format_retry_notice(std::string_view label, double delay_secs, std::uint64_t count,
                                std::string_view display) {
  // to_chars, not printf: the C locale's decimal point must not leak in
  // (Python code may set LC_NUMERIC to one with a comma).
  char delay[328];  // room for any double in fixed notation
  const auto written = std::to_chars(delay, delay + sizeof delay, delay_secs, std::chars_format::fixed, 2);
  std::string line = "Retrying ";
  line += label;
  line += " after ";
  line.append(delay, written.ec == std::errc() ? written.ptr : delay);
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
