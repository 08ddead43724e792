// The Dockerfile planner and the shell word splitter it uses. The planner
// gives a plan or its error; split words, quoted again, split back the same.
#include <string>
#include <unordered_set>

#include "foundation/text/shell_words.h"
#include "fuzz_check.h"
#include "images/dockerfile_plan.h"

namespace {
std::string single_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cloud::fuzz::as_text(data, size);
  if (const auto words = cloud::text::split_shell_words(text)) {
    std::string joined;
    for (const auto& w : *words) joined += single_quoted(w) + " ";
    const auto again = cloud::text::split_shell_words(joined);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *words);
  }

  const auto plan = cloud::sdk::parse_dockerfile("/ctx/Dockerfile", std::string("/ctx"), std::string(text),
                                                 std::nullopt);
  if (!plan) return 0;
  FUZZ_CHECK(plan->dockerfile_text == text);
  std::unordered_set<std::string> seen;
  for (const auto& image : plan->referenced_images) FUZZ_CHECK(seen.insert(image).second);
  return 0;
}
