#pragma once
// Jobs queued from any thread and taken in batches by the one thread that
// serves them; a push wakes that thread only when it sleeps.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace cloud::py {

class JobQueue {
 public:
  using Batch = std::vector<std::function<void()>>;

  void push(std::function<void()> job) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      // Only the first push after it fell asleep wakes it; later ones find
      // it already woken.
      wake = std::exchange(sleeping_, false);
    }
    if (wake) ready_.notify_one();
  }

  // Everything queued so far; waits while nothing is.
  Batch take() {
    Batch batch;
    std::unique_lock lock(mutex_);
    while (jobs_.empty()) {
      sleeping_ = true;
      ready_.wait(lock);
    }
    sleeping_ = false;
    batch.swap(jobs_);
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  Batch jobs_;
  bool sleeping_ = false;
};

}  // namespace cloud::py
