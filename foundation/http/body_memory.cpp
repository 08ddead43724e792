#include "foundation/http/body_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace cloud::http
