// A client's connection pool: its lanes, the calling threads' own lanes and
// the spare easy handles. Private to foundation/http.
#pragma once

#include "foundation/http/client/lane.h"

#include <mutex>

namespace cloud::http::detail {

// An easy handle and the shape of the request last set up on it (its lane,
// limits, method and header lines; never one with a body). A request of the
// same shape sets only its URL and its own pointers: no reset, no option
// set again, no new header list.
struct EasyHandle {
  EasyHandle();
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;  // the list `easy` sends
  std::string shape;              // empty: set up afresh next time
  std::size_t lines_at = 0;       // where the shape's header lines start
  bool used = false;              // options of an earlier request are set
};
using EasyPtr = std::unique_ptr<EasyHandle>;

// A client's connection pool. Awaited and streamed requests share a few
// lanes on the runtime, each request on the least busy one (the first when
// they tie, so one request after another reuses one connection): one strand
// alone caps how many requests a client can drive at once. A blocking
// request runs on a lane of the calling thread's own io_context instead (see
// caller_lane).
struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(ClientOptions o);
  ~Pool();

  std::shared_ptr<Lane> runtime_lane();

  ClientOptions options;
  std::vector<std::shared_ptr<Lane>> lanes;
  // The fork generation `lanes` were made in; a forked child makes its own
  // on its runtime and never touches the parent's (their connections are
  // the parent's too).
  std::atomic<std::uint64_t> lanes_generation{0};
  std::mutex lanes_mutex;
  void make_lanes();
  void leave_stale_lanes();

  // Handles of ended transfers, reset and kept for the next requests: a
  // fresh handle costs an allocation and set-up of curl's per-transfer state
  // each time. Transfers end on any thread, hence the lock.
  EasyPtr take_handle();
  void give_back(EasyPtr handle);
  std::mutex spare_mutex;
  std::vector<EasyPtr> spare;
  // The handle each thread's last transfer ended with, for its next one:
  // curl's per-transfer state is still in that core's cache, where the
  // spares would pass handles from thread to thread. Kept here rather than
  // by the threads, so that they end with the pool (their header lines hold
  // its credentials). Threads share a slot by their number modulo the count.
  struct alignas(64) ThreadSlot {
    std::atomic<EasyHandle*> handle{nullptr};
  };
  static constexpr std::size_t kThreadSlots = 16;
  ThreadSlot thread_slots[kThreadSlots];
};

// The calling thread's own lane for `pool`, on `io` (the io_context it runs
// its block_on tasks on); made on first use and kept for its next calls.
std::shared_ptr<Lane> caller_lane(const std::shared_ptr<Pool>& pool, asio::io_context& io);

}  // namespace cloud::http::detail
