// The connection pool: its lanes on the runtime, the calling threads' own
// lanes, and the easy handles kept for the next transfers.
#include "foundation/http/client/pool.h"

#include "foundation/http/client/curl_memory.h"
#include "foundation/http/client/exit_guard.h"
#include "foundation/http/client/transfer.h"
#include "foundation/runtime/per_process.h"
#include "foundation/text/secret_text.h"

#include <algorithm>
#include <new>

namespace cloud::http::detail {

namespace {

// Lanes per client on the runtime: one per worker (up to 8), so that the
// workers can drive one client's requests side by side.
std::size_t runtime_lane_count() { return std::clamp<std::size_t>(rt::runtime().worker_count(), 1, 8); }
}  // namespace

Pool::Pool(ClientOptions o) : options(std::move(o)) { make_lanes(); }

void Pool::make_lanes() {
  auto& io = rt::runtime().io();
  for (std::size_t i = runtime_lane_count(); i > 0; --i) lanes.push_back(std::make_shared<Lane>(io));
  lanes_generation.store(rt::fork_generation(), std::memory_order_release);
}

// Kept forever, never closed: closing would end the parent's connections.
void Pool::leave_stale_lanes() {
  for (auto& lane : lanes) new std::shared_ptr<Lane>(std::move(lane));
  lanes.clear();
}

namespace {
void drop_caller_lane(const Pool* pool);
}

Pool::~Pool() {
  InCurl in_curl;
  if (lanes_generation.load(std::memory_order_acquire) != rt::fork_generation()) leave_stale_lanes();
  spare.clear();
  for (auto& slot : thread_slots) delete slot.handle.exchange(nullptr, std::memory_order_acquire);
  drop_caller_lane(this);
  // The Authorization value (the API key) among them.
  wipe_header_values(options.default_headers);
}

namespace {
// The calling thread's lanes, one per client it made blocking requests
// with, on the io_context it runs its block_on tasks on. Kept for its next
// calls (their connections stay open). A client dropped on this thread takes
// its lane with it; one dropped elsewhere leaves it until this thread's next
// request. First touched during a block_on, so destroyed before that
// io_context when the thread ends.
struct CallerLanes {
  struct Entry {
    const Pool* key;
    std::weak_ptr<Pool> pool;
    std::shared_ptr<Lane> lane;
  };
  asio::io_context* io = nullptr;
  std::vector<Entry> lanes;

  CallerLanes();
  ~CallerLanes();
  // Lanes made on an io_context this thread no longer has (a forked child's
  // copy, which shares descriptors and an epoll instance with the parent)
  // are left untouched.
  void forget_stale(asio::io_context* current) {
    if (io == current) return;
    for (auto& e : lanes) new std::shared_ptr<Lane>(std::move(e.lane));
    lanes.clear();
    io = current;
  }
};
thread_local CallerLanes t_caller_lanes;
// Trivially destructible, so still readable while the thread ends.
thread_local bool t_caller_lanes_live = false;

CallerLanes::CallerLanes() { t_caller_lanes_live = true; }
CallerLanes::~CallerLanes() {
  t_caller_lanes_live = false;
  forget_stale(rt::caller_io_of_this_thread());
  for (auto& e : lanes) {
    // A transfer still listed holds its lane: end it to break the cycle.
    auto left = e.lane->active;
    for (auto& [easy, t] : left) t->abandon(make_error(Error::Kind::Cancelled, "request cancelled"));
  }
}

}  // namespace

std::shared_ptr<Lane> caller_lane(const std::shared_ptr<Pool>& pool, asio::io_context& io) {
  auto& own = t_caller_lanes;
  own.forget_stale(&io);
  std::shared_ptr<Lane> found;
  std::erase_if(own.lanes, [&](CallerLanes::Entry& e) {
    if (e.pool.expired()) return true;
    if (e.key == pool.get()) found = e.lane;
    return false;
  });
  if (!found) {
    found = std::make_shared<Lane>(io);
    found->caller_owned = true;
    own.lanes.push_back({pool.get(), pool, found});
  }
  return found;
}

// A pool ending on a thread closes that thread's lane for it at once.

namespace {
void drop_caller_lane(const Pool* pool) {
  if (!t_caller_lanes_live) return;
  auto& own = t_caller_lanes;
  own.forget_stale(rt::caller_io_of_this_thread());
  std::erase_if(own.lanes, [&](const CallerLanes::Entry& e) { return e.key == pool; });
}
}  // namespace

std::shared_ptr<Lane> Pool::runtime_lane() {
  if (lanes_generation.load(std::memory_order_acquire) != rt::fork_generation()) {
    std::lock_guard lock(lanes_mutex);
    if (lanes_generation.load(std::memory_order_relaxed) != rt::fork_generation()) {
      leave_stale_lanes();
      make_lanes();
    }
  }
  Lane* best = lanes.front().get();
  int least = best->load.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < lanes.size() && least > 0; ++i) {
    int l = lanes[i]->load.load(std::memory_order_relaxed);
    if (l < least) {
      least = l;
      best = lanes[i].get();
    }
  }
  return best->shared_from_this();
}

namespace {
// This thread's slot of every pool.
std::size_t own_thread_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % Pool::kThreadSlots;
  return mine;
}
}  // namespace

EasyHandle::EasyHandle() : easy(curl_easy_init()) {}

EasyHandle::~EasyHandle() {
  InCurl in_curl;
  if (easy) curl_easy_cleanup(easy);
  free_header_list(headers);
  text::wipe(shape);
}

EasyPtr Pool::take_handle() {
  InCurl in_curl;
  if (EasyHandle* mine = thread_slots[own_thread_slot()].handle.exchange(nullptr, std::memory_order_acquire))
    return EasyPtr(mine);
  {
    std::lock_guard lock(spare_mutex);
    if (!spare.empty()) {
      EasyPtr h = std::move(spare.back());
      spare.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<EasyHandle>();
  if (!h->easy) return nullptr;
  return h;
}

void Pool::give_back(EasyPtr handle) {
  InCurl in_curl;
  constexpr std::size_t kMaxSpare = 64;
  // The transfer's error buffer goes with it; curl must not keep its address.
  curl_easy_setopt(handle->easy, CURLOPT_ERRORBUFFER, nullptr);
  // The slot's earlier handle (another transfer's of a thread of this number)
  // goes to the spares.
  handle.reset(thread_slots[own_thread_slot()].handle.exchange(handle.release(), std::memory_order_acq_rel));
  if (!handle) return;
  {
    std::lock_guard lock(spare_mutex);
    if (spare.size() < kMaxSpare) {
      spare.push_back(std::move(handle));
      return;
    }
  }
}

}  // namespace cloud::http::detail
