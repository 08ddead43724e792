#include "foundation/text/secret_text.h"

#include "foundation/crypto/secure_wipe.h"

#include <algorithm>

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

void SecretText::append(std::string_view v) {
  if (value_.size() + v.size() <= value_.capacity()) {
    value_.append(v);
    return;
  }
  std::string fresh;
  fresh.reserve(std::max(2 * value_.capacity(), value_.size() + v.size()));
  fresh.append(value_).append(v);
  value_.swap(fresh);
  wipe(fresh);
}

}  // namespace cloud::text
