// The JSON reader: the tree parser, the checking skipper and the validator
// agree on every text, and what the tree parser accepts survives writing
// and reading again unchanged.
#include "foundation/json/json.h"
#include "fuzz_check.h"

namespace json = cloud::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = cloud::fuzz::as_text(data, size);
  const auto tree = json::parse(text);
  const auto valid = json::validate(text);
  FUZZ_CHECK(tree.has_value() == valid.has_value());

  json::TextReader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.end();
  FUZZ_CHECK(skipped == tree.has_value());

  const auto sorted = json::parse(text, json::ObjectOrder::Sorted);
  FUZZ_CHECK(sorted.has_value() == tree.has_value());
  if (!tree) {
    FUZZ_CHECK(!tree.error().message.empty());
    return 0;
  }
  const std::string written = json::to_string(*tree);
  const auto again = json::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *tree);
  FUZZ_CHECK(json::to_string(*again) == written);
  return 0;
}
