// Page-level help for large body buffers: mapping pages in one call before
// they are written, and giving back the pages of a buffer already copied out.
// Both are advice to the kernel; where it is not supported nothing happens.
#pragma once

#include <cstddef>
#include <memory>

namespace cloud::http {

// Maps the whole pages inside [p, p + n) now, in one call, instead of one
// page fault per page as they are first written. Contents are unchanged.
void prefault_pages(char* p, std::size_t n) noexcept;

// Gives the whole pages inside [p, p + n) back to the system; they read as
// zero afterwards. Only for bytes of one's own buffer that are never read
// again.
void release_pages(char* p, std::size_t n) noexcept;

// Copies n bytes from `from` to `to` (not overlapping) where `from` is
// dropped afterwards: its contents are unspecified once this returns. Whole
// pages are moved from one buffer to the other where the kernel allows it
// (no page is filled twice); otherwise it copies in slices, giving back each
// slice of `from` once copied. Either way the two buffers together never
// hold much more than n bytes.
void move_bytes(char* to, char* from, std::size_t n) noexcept;

// Maps the pages of a buffer ahead of the one thread writing it, on the
// runtime's blocking pool, so that the writer finds them mapped instead of
// taking a fault per page. Contents are never changed. stop() (or the
// destructor) must run before the buffer moves or is freed.
class PrefaultAhead {
 public:
  PrefaultAhead(char* base, std::size_t size, std::size_t ahead);
  PrefaultAhead(const PrefaultAhead&) = delete;
  PrefaultAhead& operator=(const PrefaultAhead&) = delete;
  ~PrefaultAhead();

  // The writer has filled `filled` bytes: pages up to `ahead` bytes further
  // get mapped.
  void advance(std::size_t filled);
  // Nothing is mapped once this returns; waits for a mapping in progress.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cloud::http
