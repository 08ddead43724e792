#pragma once
// Lines written straight to descriptors 1 and 2: each with one write(2)
// under one process-wide lock, so lines of different writers never mix.
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace cloud::rt {

// The one lock of every line written to descriptors 1 and 2. A forked child
// starts with it free: the thread that held it in the parent (perhaps stuck
// on a full pipe) does not exist there, and the forking thread never holds it.
std::mutex& output_lock();

// One line with a single write(2) under the output lock (continued after a
// partial write or EINTR). A closed descriptor drops the line; any other error
// comes back as "failed printing to {name}: {error}".
std::expected<void, std::string> write_line(int fd, std::string_view line, std::string_view name);

}  // namespace cloud::rt
