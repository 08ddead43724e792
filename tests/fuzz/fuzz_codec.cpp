// The base64 and UUID readers: a decoded text is the canonical encoding of
// its bytes, any bytes encode to a text that decodes back, and an accepted
// UUID writes as 36 lower-case characters that read back to it.
#include <string>

#include "foundation/codec/base64.h"
#include "foundation/codec/uuid.h"
#include "fuzz_check.h"

namespace codec = cloud::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cloud::fuzz::as_text(data, size);
  if (const auto bytes = codec::base64_decode(text)) {
    FUZZ_CHECK(codec::base64_encode(*bytes) == text);
  } else {
    FUZZ_CHECK(!bytes.error().message().empty());
  }
  if (const auto bytes = codec::base64url_decode(text)) {
    FUZZ_CHECK(codec::base64url_encode(*bytes) == text);
  }
  const auto round = codec::base64_decode(codec::base64_encode(text));
  FUZZ_CHECK(round.has_value() && *round == text);
  const auto url_round = codec::base64url_decode(codec::base64url_encode(text));
  FUZZ_CHECK(url_round.has_value() && *url_round == text);

  if (const auto id = codec::parse_uuid(text)) {
    const std::string written = id->to_string();
    FUZZ_CHECK(written.size() == 36);
    for (char c : written) FUZZ_CHECK(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    const auto again = codec::parse_uuid(written);
    FUZZ_CHECK(again.has_value() && *again == *id);
  } else {
    FUZZ_CHECK(!id.error().empty());
  }
  return 0;
}
