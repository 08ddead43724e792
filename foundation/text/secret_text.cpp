#include "foundation/text/secret_text.h"

#include "foundation/crypto/secure_wipe.h"

namespace cloud::text {

void wipe(std::string& s) noexcept { crypto::secure_wipe(s); }

void SecretText::assign(std::string_view v) {
  wipe(value_);
  std::string fresh;
  fresh.reserve(v.size());
  fresh.assign(v);
  value_.swap(fresh);
  wipe(fresh);
}

}  // namespace cloud::text
