#include "foundation/crypto/secure_wipe.h"

#include <openssl/crypto.h>

namespace cloud::crypto {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace cloud::crypto
