#pragma once
// How long this process's threads waited for a core. Under a CPU hog (make
// stress) the scheduler was seen to keep a test's threads off the cores for
// many seconds at a stretch, which no time limit of a call can shorten: an
// upper bound on a call's wall time is checked on the wall time less what the
// process's threads waited for a core meanwhile (each thread's run-queue
// wait, from /proc/self/task/*/schedstat). On a quiet machine that is near
// zero and the bound is the wall-time bound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace cloud::testing {

class CoreWaitWatch {
 public:
  using Clock = std::chrono::steady_clock;

  CoreWaitWatch() : waits_(thread_waits()), started_(Clock::now()) {}

  Clock::duration took() const { return Clock::now() - started_; }
  // What the threads waited for a core since the start, all threads together.
  // Threads that ended meanwhile, and a reused thread id, count nothing: the
  // allowance errs short.
  Clock::duration waited() const {
    std::uint64_t waited = 0;
    for (const auto& [tid, ns] : thread_waits()) {
      auto before = waits_.find(tid);
      const std::uint64_t from = before == waits_.end() ? 0 : before->second;
      if (ns > from) waited += ns - from;
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(waited));
  }
  // The wall time since the start less the threads' wait for a core.
  Clock::duration on_cores() const {
    const auto wall = took();
    return wall - waited();
  }

 private:
  static std::map<std::string, std::uint64_t> thread_waits() {
    std::map<std::string, std::uint64_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(entry.path() / "schedstat");
      std::uint64_t on_cpu = 0, waiting = 0;
      if (in >> on_cpu >> waiting) out[entry.path().filename().string()] = waiting;
    }
    return out;
  }

  std::map<std::string, std::uint64_t> waits_;
  Clock::time_point started_;
};

}  // namespace cloud::testing
