#include "foundation/text/secret_text.h"

#include "foundation/crypto/secure_wipe.h"

namespace cloud::text {

void wipe(std::string& s) noexcept {
  // The whole buffer: a shorter value may sit over the bytes of a longer one.
  crypto::secure_wipe(s.data(), s.capacity());
  s.clear();
}

void SecretText::assign(std::string_view v) {
  wipe(value_);
  std::string fresh;
  fresh.reserve(v.size());
  fresh.assign(v);
  value_.swap(fresh);
  wipe(fresh);
}

SecretText SecretText::adopt(std::string&& v) noexcept {
  SecretText s;
  s.value_ = std::move(v);
  wipe(v);  // a short value was copied out of its inline buffer
  return s;
}

}  // namespace cloud::text
