#pragma once
// Waiting for a forked child without hanging on a child that hangs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace cloud::test_support {

// The child's wait status, or none when it had not ended within `limit` (it
// is killed then).
inline std::optional<int> wait_for_child(pid_t child, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace cloud::test_support
