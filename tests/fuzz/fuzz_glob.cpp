// The glob matcher: the first line is a pattern, the rest a path. Compiling
// gives a matcher or an error; any path escaped character by character is a
// pattern that matches exactly that path.
#include <string>

#include "foundation/text/glob.h"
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

  const auto literal = text::Glob::compile(cloud::fuzz::escape_each_character(path));
  FUZZ_CHECK(literal.has_value());
  FUZZ_CHECK(literal->matches(path));
  if (!path.empty()) FUZZ_CHECK(!literal->matches(path.substr(1)));
  return 0;
}
