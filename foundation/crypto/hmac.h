// HMAC-SHA-256 (RFC 2104) over OpenSSL. The key is only read, never copied
// into memory of ours, so a caller's wiped key buffer stays the only copy.
#pragma once

#include <string_view>

#include "foundation/crypto/sha.h"

namespace cloud::crypto {

// Throws std::bad_alloc when OpenSSL cannot allocate.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace cloud::crypto
