// curl's allocator: glibc's, with every block wiped before it is freed.
#include "foundation/http/client/curl_memory.h"

#include "foundation/crypto/random.h"
#include "foundation/crypto/secure_wipe.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

void leave_marks(void* p, std::size_t n) {
  const std::uint64_t m = mark();
  for (std::size_t at = kFirstMark; at + sizeof m <= n; at *= 2) std::memcpy(static_cast<char*>(p) + at, &m, sizeof m);
}

// How much of a block to wipe: all of it, unless it carries our marks. The
// marks past that point are cleared, so that no later block over the same
// bytes passes for one that has them.
std::size_t written_part(void* p, std::size_t n) {
  if (n < kReceiveBlock) return n;
  const std::uint64_t m = mark();
  auto* bytes = static_cast<char*>(p);
  for (std::size_t at = kFirstMark; at + sizeof m <= n; at *= 2) {
    if (std::memcmp(bytes + at, &m, sizeof m) != 0) continue;
    for (std::size_t rest = at; rest + sizeof m <= n; rest *= 2) std::memset(bytes + rest, 0, sizeof m);
    return at;
  }
  return n;
}

}  // namespace

void* wiping_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr && n == kReceiveBlock) leave_marks(p, n);
  return p;
}

void wiping_free(void* p) {
  if (p == nullptr) return;
  crypto::secure_wipe(p, written_part(p, ::malloc_usable_size(p)));
  std::free(p);
}

void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  const std::size_t have = ::malloc_usable_size(p);
  if (n <= have) return p;  // fits where it is
  // glibc's realloc would free the old block as it is.
  void* grown = std::malloc(n);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, p, have);
  wiping_free(p);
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
