#include "foundation/crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <climits>
#include <new>

namespace cloud::crypto {

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out;
  unsigned int n = 0;
  static const unsigned char kNothing = 0;
  // HMAC() takes an int key length; longer keys are hashed first by the
  // standard anyway, so do that ourselves rather than truncate.
  Sha256Digest long_key;
  if (key.size() > static_cast<std::size_t>(INT_MAX)) {
    long_key = sha256(key);
    key = std::string_view(reinterpret_cast<const char*>(long_key.data()), long_key.size());
  }
  const auto* data = message.empty() ? &kNothing
                                     : reinterpret_cast<const unsigned char*>(message.data());
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNothing) : key.data();
  const bool ok = HMAC(EVP_sha256(), key_bytes,
                       static_cast<int>(key.size()), data, message.size(), out.data(),
                       &n) != nullptr;
  OPENSSL_cleanse(long_key.data(), long_key.size());
  if (!ok) throw std::bad_alloc();
  return out;
}

}  // namespace cloud::crypto
