// Overwriting secrets before their memory is given back.
#pragma once

#include <cstddef>
#include <string>

namespace cloud::crypto {

// Overwrites `n` bytes at `p` with stores the compiler cannot drop.
void secure_wipe(void* p, std::size_t n) noexcept;

// Wipes the whole capacity of `s`, then empties it.
void secure_wipe(std::string& s) noexcept;

}  // namespace cloud::crypto
