// The glob matcher: the first line is a pattern, the rest a path. Compiling
// gives a matcher or an error; any path escaped character by character is a
// pattern that matches exactly that path.
#include <string>

#include "foundation/text/glob.h"
#include "foundation/text/utf8.h"
#include "fuzz_check.h"

namespace text = cloud::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path = cloud::fuzz::as_text(data, size);
  const std::string_view pattern = cloud::fuzz::take_line(path);
  if (auto g = text::Glob::compile(pattern)) {
    (void)g->matches(path);
    (void)g->matches(pattern);
  } else {
    FUZZ_CHECK(!g.error().empty());
  }

  // One backslash a character: a UTF-8 sequence stays whole, any other
  // byte stands alone.
  std::string escaped;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t next = at;
    if (!text::decode_utf8(path, next)) next = at + 1;
    escaped += '\\';
    escaped += path.substr(at, next - at);
    at = next;
  }
  const auto literal = text::Glob::compile(escaped);
  FUZZ_CHECK(literal.has_value());
  FUZZ_CHECK(literal->matches(path));
  if (!path.empty()) FUZZ_CHECK(!literal->matches(path.substr(1)));
  return 0;
}
