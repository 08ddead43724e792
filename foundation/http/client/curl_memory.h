// curl's allocations, wiped before they go back: curl copies request header
// lines (an Authorization among them) into buffers of its own, and glibc's
// free lists keep freed bytes as they were. Private to foundation/http.
#pragma once

#include "foundation/http/client/common.h"

#include <curl/curl.h>

#include <cstddef>

namespace cloud::http::detail {

// The block curl takes for its receive buffer with every transfer: the
// buffer's size and a NUL.
inline constexpr std::size_t kReceiveBlock = static_cast<std::size_t>(kReceiveBuffer) + 1;

// malloc's family, each block wiped before it is freed: its whole usable
// size, but curl's receive buffer only up to the first of the marks it was
// given still intact (at least what an answer filled), after which the thread
// keeps it for its next receive buffer; one freed while the thread keeps
// another goes back to glibc with its marks cleared. A realloc that moves
// copies, then wipes the old block. No locks: glibc's own and a thread's own
// kept block are all they take.
void* wiping_malloc(std::size_t n);
void wiping_free(void* p);
void* wiping_realloc(void* p, std::size_t n);
char* wiping_strdup(const char* s);
void* wiping_calloc(std::size_t count, std::size_t size);

// The wipe wiping_free makes of a block of usable size `n` before it lets the
// block go; for a receive buffer, where its first intact mark is (the bytes
// from there on are left), otherwise `n`.
std::size_t wipe_block(void* p, std::size_t n) noexcept;

// Frees a header list after wiping its lines (also when curl was set up
// with another allocator than ours) and empties the pointer.
void free_header_list(curl_slist*& list) noexcept;

}  // namespace cloud::http::detail
