// The URL parser: the first line is a base, the rest an input parsed
// against it. An accepted URL's serialisation parses again to the same URL,
// and the getters and setters never break that.
#include "foundation/url/url.h"
#include "fuzz_check.h"

namespace url = cloud::url;

namespace {
void check_stable(const url::Url& u) {
  const std::string href = u.href();
  const auto again = url::Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  (void)u.origin();
  (void)u.host();
  const auto bare = url::Url::parse(u.href_without_credentials());
  FUZZ_CHECK(bare.has_value());
  FUZZ_CHECK(!bare->has_credentials());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = cloud::fuzz::as_text(data, size);
  const std::string_view base_text = cloud::fuzz::take_line(rest);
  const auto base = url::Url::parse(base_text);
  if (base) check_stable(*base);
  const auto u = url::Url::parse(rest, base ? &*base : nullptr);
  if (!u) {
    FUZZ_CHECK(!url::describe(u.error()).empty());
    return 0;
  }
  check_stable(*u);
  url::Url moved = *u;
  if (moved.set_host(base_text)) check_stable(moved);
  url::Url renamed = *u;
  if (renamed.set_hostname(base_text)) check_stable(renamed);
  const std::string decoded = url::percent_decode(rest);
  FUZZ_CHECK(url::percent_decode(url::percent_encode(rest, url::EncodeSet::Component)) == rest);
  FUZZ_CHECK(decoded.size() <= rest.size());
  return 0;
}
