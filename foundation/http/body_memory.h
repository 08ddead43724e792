// Page-level help for large body buffers: mapping pages in one call before
// they are written, and giving back the pages of a buffer already copied out.
// Both are advice to the kernel; where it is not supported nothing happens.
#pragma once

#include <cstddef>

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

}  // namespace cloud::http
