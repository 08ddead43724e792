#include "foundation/http/body_memory.h"

#include "foundation/runtime/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace cloud::http {
namespace {

// The whole pages inside [p, p + n): [first, last), possibly empty.
bool inner_pages(char* p, std::size_t n, std::uintptr_t& first, std::uintptr_t& last) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  first = (begin + page - 1) & ~(page - 1);
  last = (begin + n) & ~(page - 1);
  return last > first;
}

}  // namespace

void prefault_pages(char* p, std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
  std::uintptr_t first, last;
  if (inner_pages(p, n, first, last))
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

void release_pages(char* p, std::size_t n) noexcept {
  std::uintptr_t first, last;
  if (inner_pages(p, n, first, last))
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

// Moves the pages of `from` (inside [from, from + n)) to `to` by their page
// tables and puts each byte in place; false when the kernel cannot, with
// nothing changed.
bool move_pages(char* to, char* from, std::size_t n) noexcept {
#ifdef MREMAP_DONTUNMAP
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto src = reinterpret_cast<std::uintptr_t>(from);
  const auto dst = reinterpret_cast<std::uintptr_t>(to);
  // Byte `head` of `from` starts a page; its page and the following ones go
  // to the first page boundary at or after its place in `to`, `gap` bytes
  // further, and are then shifted down into place.
  const std::size_t head = (page - src % page) % page;
  if (n < head + 4 * page) return false;
  const std::uintptr_t target = (dst + head + page - 1) & ~(page - 1);
  const std::size_t gap = target - (dst + head);
  const std::size_t pages = std::min<std::size_t>(dst + n - target, n - head) / page;
  if (pages == 0) return false;
  const std::size_t len = pages * page;
  void* moved = ::mremap(from + head, len, len, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                         reinterpret_cast<void*>(target));
  if (moved == MAP_FAILED) return false;
  if (gap != 0) std::memmove(to + head, reinterpret_cast<char*>(target), len);
  std::memcpy(to, from, head);
  std::memcpy(to + head + len, from + head + len, n - head - len);
  release_pages(from, head);
  release_pages(from + head + len, n - head - len);
  return true;
#else
  (void)to;
  (void)from;
  (void)n;
  return false;
#endif
}

}  // namespace

void move_bytes(char* to, char* from, std::size_t n) noexcept {
  constexpr std::size_t kSlice = 4 << 20;
  if (n >= kSlice && move_pages(to, from, n)) return;
  for (std::size_t at = 0; at < n; at += kSlice) {
    const std::size_t k = std::min(kSlice, n - at);
    prefault_pages(to + at, k);
    std::memcpy(to + at, from + at, k);
    release_pages(from, at + k);
  }
}

// One job at a time maps the next pieces up to `wanted`; the writer only
// raises `wanted`. The mutex is never held while mapping, so the writer is
// not held up, and stop() waits for at most one piece.
struct PrefaultAhead::State {
  static constexpr std::size_t kPiece = 2 << 20;
  std::mutex m;
  std::condition_variable idle;
  char* base = nullptr;  // null once stopped
  std::size_t size = 0;
  std::size_t done = 0;    // mapped below this
  std::size_t wanted = 0;  // to be mapped below this
  std::size_t ahead = 0;   // how far past the writer
  bool running = false;    // a job is queued or mapping
  bool mapping = false;    // a job is inside the kernel call

  static void run(const std::shared_ptr<State>& s) {
    for (;;) {
      char* at;
      std::size_t len;
      {
        std::lock_guard lock(s->m);
        if (s->base == nullptr || s->done >= s->wanted) {
          s->running = false;
          s->idle.notify_all();
          return;
        }
        len = std::min(kPiece, s->wanted - s->done);
        at = s->base + s->done;
        s->mapping = true;
      }
      prefault_pages(at, len);
      std::lock_guard lock(s->m);
      s->mapping = false;
      s->done += len;
      s->idle.notify_all();
    }
  }
};

PrefaultAhead::PrefaultAhead(char* base, std::size_t size, std::size_t ahead)
    : state_(std::make_shared<State>()) {
  state_->base = base;
  state_->size = size;
  state_->ahead = ahead;
}

PrefaultAhead::~PrefaultAhead() { stop(); }

void PrefaultAhead::advance(std::size_t filled) {
  const auto& s = state_;
  std::lock_guard lock(s->m);
  if (s->base == nullptr) return;
  s->wanted = std::max(s->wanted, std::min(s->size, filled + s->ahead));
  if (s->running || s->done >= s->wanted) return;
  s->running = true;
  boost::asio::post(rt::runtime().blocking_pool(), [s] { State::run(s); });
}

void PrefaultAhead::stop() {
  std::unique_lock lock(state_->m);
  state_->base = nullptr;
  state_->idle.wait(lock, [&] { return !state_->mapping; });
}

}  // namespace cloud::http
