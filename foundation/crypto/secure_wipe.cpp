#include "foundation/crypto/secure_wipe.h"

#include <openssl/crypto.h>

namespace cloud::crypto {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secure_wipe(std::string& s) noexcept {
  // Up to capacity: a shorter value may have overwritten only the front.
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace cloud::crypto
