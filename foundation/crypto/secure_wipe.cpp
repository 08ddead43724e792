#include "foundation/crypto/secure_wipe.h"

#include <string.h>

namespace cloud::crypto {

// glibc's memset behind a barrier: a few times faster than OPENSSL_cleanse's
// word loop, which counts in every transfer (curl's blocks are wiped on free).
void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

}  // namespace cloud::crypto
