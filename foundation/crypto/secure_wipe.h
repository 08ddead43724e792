// Overwriting secrets before their memory is given back.
#pragma once

#include <cstddef>

namespace cloud::crypto {

// Overwrites `n` bytes at `p` with stores the compiler cannot drop.
void secure_wipe(void* p, std::size_t n) noexcept;
// (A std::string holding a secret: text::wipe of foundation/text/secret_text.h.)

}  // namespace cloud::crypto
