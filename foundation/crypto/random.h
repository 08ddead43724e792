// The kernel's random source (getrandom), for every id, nonce and boundary the
// system makes.
#pragma once

#include <span>

namespace cloud::crypto {

// Fills `out` with random bytes. Small requests are served from a per-thread
// page of kernel randomness, so ids made per request cost no system call each.
void random_bytes(std::span<unsigned char> out);

}  // namespace cloud::crypto
