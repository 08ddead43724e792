#pragma once
// The retry notice of the blocking path, written straight to descriptor 2.
// No Python header: it is written with the GIL released.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/runtime/output_line.h"
#include "foundation/text/quoted.h"

namespace cloud::py {

// Lines to descriptors 1 and 2 go through the one writer under one lock.
using rt::output_lock;
using rt::write_line;

// "Retrying {label} after {d:.2f} seconds. Retry count: {n}. Retryable exception: {display}\n",
// the display escaped so that the notice stays one line.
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
  text::append_on_one_line(line, display);
  line += '\n';
  return line;
}

}  // namespace cloud::py
