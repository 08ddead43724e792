#pragma once
// Waiting for a forked child without hanging on a child that hangs.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

// At the top of a test whose forked child (of a threaded process) starts
// threads: skipped under the sanitizers. AddressSanitizer's allocator can be
// left locked by a parent thread at the fork, so that the child's threads
// wait on it for ever; ThreadSanitizer refuses such threads outright.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_THREADED_FORK_UNDER_SANITIZERS() \
  GTEST_SKIP() << "fork with threads is not safe under AddressSanitizer"
#elif defined(__SANITIZE_THREAD__)
#define SKIP_THREADED_FORK_UNDER_SANITIZERS() \
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded fork"
#else
#define SKIP_THREADED_FORK_UNDER_SANITIZERS() static_cast<void>(0)
#endif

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

// Runs the case `name` ("Suite.DISABLED_Case") of this test program alone in
// a fresh process, the program itself started again: for a case that needs
// process-wide state (a signal handler, a log receiver) that no case run
// before it in the same process has set. True when it passed within `limit`.
inline bool passes_in_a_fresh_process(const std::string& name,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const std::string filter = "--gtest_filter=" + name;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::execl("/proc/self/exe", "test", filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto status = wait_for_child(child, limit);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Runs `fn` in a forked child; the text it returns, or none when the child
// failed or did not end within `limit` (it is killed then, even while it
// still holds the pipe open).
template <class Fn>
std::optional<std::string> run_forked(Fn fn, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(pipefd[0]);
    const std::optional<std::string> text = fn();
    if (!text) ::_exit(77);
    for (std::size_t at = 0; at < text->size();) {
      const auto n = ::write(pipefd[1], text->data() + at, text->size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipefd[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto status = wait_for_child(child, std::max(rest, std::chrono::milliseconds(1)));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return text;
}

// Runs `fn` in a forked child that gave up root (root reads every
// directory, so a permission check needs someone else); the text it returns,
// or none when the child could not drop root or did not end in time.
template <class Fn>
std::optional<std::string> run_unprivileged(Fn fn, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return run_forked(
      [&]() -> std::optional<std::string> {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::nullopt;
        return fn();
      },
      limit);
}

}  // namespace cloud::test_support
