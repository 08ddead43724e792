// curl's allocator: glibc's, with each block wiped before it is freed.
#include "foundation/http/client/curl_memory.h"

#include "foundation/crypto/random.h"
#include "foundation/crypto/secure_wipe.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cloud::http::detail {

namespace {

// Wiping all 512 KiB of the receive buffer would cost more than the
// transfer. curl fills it from its start, so marks are left at 1 KiB, 2 KiB,
// 4 KiB and on; on release the block is wiped up to the first mark still
// intact: less than twice what an answer filled, and never less.
constexpr std::size_t kFirstMark = 1024;

std::uint64_t mark() {
  static const std::uint64_t value = [] {
    std::uint64_t v = 0;
    crypto::random_bytes({reinterpret_cast<unsigned char*>(&v), sizeof v});
    return v | 1;  // never the zeros of a wiped block
  }();
  return value;
}

// Marks at kFirstMark and each double of it below `end`.
void leave_marks(char* block, std::size_t end) {
  const std::uint64_t m = mark();
  for (std::size_t at = kFirstMark; at < end && at + sizeof m <= kReceiveBlock; at *= 2)
    std::memcpy(block + at, &m, sizeof m);
}

// Where the first intact mark is; the block's size when there is none.
std::size_t first_mark(const char* block, std::size_t n) {
  if (n < kReceiveBlock) return n;
  const std::uint64_t m = mark();
  for (std::size_t at = kFirstMark; at + sizeof m <= kReceiveBlock; at *= 2)
    if (std::memcmp(block + at, &m, sizeof m) == 0) return at;
  return n;
}

// Clears the marks from `from` on, so that no later block over the same
// bytes passes for one that has them.
void clear_marks(char* block, std::size_t from) {
  for (std::size_t at = from; at + sizeof(std::uint64_t) <= kReceiveBlock; at *= 2)
    std::memset(block + at, 0, sizeof(std::uint64_t));
}

// A thread's last receive block, wiped and marked again, for its next
// transfer: given back to glibc, a block this large is taken from the top of
// the arena and merged into it again with every transfer, and its marks
// would be laid and cleared each time over pages the answer never reaches.
struct KeptBlock {
  char* block = nullptr;
  bool freed_at_end = false;  // KeptBlockRelease is set up for this thread
  bool ended = false;         // the thread is ending: nothing more is kept
};
thread_local KeptBlock t_kept;  // trivially destroyed: usable until the thread's very end

// Frees the thread's kept block when the thread ends.
struct KeptBlockRelease {
  ~KeptBlockRelease() {
    t_kept.ended = true;
    if (char* block = std::exchange(t_kept.block, nullptr)) {
      clear_marks(block, kFirstMark);
      std::free(block);
    }
  }
};
thread_local KeptBlockRelease t_kept_release;

std::size_t wipe_written(char* block, std::size_t n) {
  const std::size_t written = first_mark(block, n);
  crypto::secure_wipe(block, written);
  return written;
}

void release(void* p) {
  auto* block = static_cast<char*>(p);
  const std::size_t n = ::malloc_usable_size(p);
  const std::size_t written = wipe_written(block, n);
  if (written < n) {
    // A receive block: its marks from `written` on are intact.
    KeptBlock& kept = t_kept;
    if (kept.block == nullptr && !kept.ended) {
      if (!kept.freed_at_end) {
        static_cast<void>(&t_kept_release);  // its first use sets it up
        kept.freed_at_end = true;
      }
      leave_marks(block, written);
      kept.block = block;
      return;
    }
    clear_marks(block, written);
  }
  std::free(p);
}

}  // namespace

void* wiping_malloc(std::size_t n) {
  if (n != kReceiveBlock) return std::malloc(n);
  KeptBlock& kept = t_kept;
  if (kept.block != nullptr) return std::exchange(kept.block, nullptr);
  auto* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) leave_marks(p, kReceiveBlock);
  return p;
}

std::size_t wipe_block(void* p, std::size_t n) noexcept { return wipe_written(static_cast<char*>(p), n); }

void wiping_free(void* p) {
  if (p != nullptr) release(p);
}

void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    release(p);
    return nullptr;
  }
  const std::size_t have = ::malloc_usable_size(p);
  if (n <= have) return p;  // fits where it is
  // glibc's realloc would free the old block as it is.
  void* grown = std::malloc(n);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, have);
  release(p);
  return grown;
}

char* wiping_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

void* wiping_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

void free_header_list(curl_slist*& list) noexcept {
  for (curl_slist* n = list; n != nullptr; n = n->next) {
    if (n->data != nullptr) crypto::secure_wipe(n->data, std::strlen(n->data));
  }
  curl_slist_free_all(list);
  list = nullptr;
}

}  // namespace cloud::http::detail
