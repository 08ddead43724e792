#pragma once
// Reading helpers shared by the function-agent record tests: a text either
// reads (and is written back) or gives one error text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "foundation/json/json.h"

namespace cloud::test_support {

// The error text of reading `text` straight as a T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string() : r.error().text();
}

// The same, read from a parsed value (no position of its own).
template <class T>
std::string value_error(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return "unparsable test input: " + tree.error().text();
  auto r = json::from_value<T>(*tree);
  return r ? std::string() : r.error().text();
}

// Reads `text` as a T (straight from the text, or from its parsed value) and
// writes it again; a failure gives "error: " and its text.
template <class T, bool FromTree = false>
std::string rewritten(std::string_view text) {
  json::Result<T> r = [&]() -> json::Result<T> {
    if constexpr (FromTree) {
      auto tree = json::parse(text);
      if (!tree) return std::unexpected(tree.error());
      return json::from_value<T>(*tree);
    } else {
      return json::read<T>(text);
    }
  }();
  return r ? json::to_string(*r) : "error: " + r.error().text();
}

// A text nested `depth` arrays deep around `inner`.
inline std::string nested(int depth, std::string_view inner = "0") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Reads `text` straight as a T: it gives `want`, or fails with `error`.
template <class T>
void expect_read(std::string_view text, const std::optional<T>& want, const std::string& error) {
  auto r = json::read<T>(text);
  if (want) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *want);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
  }
}

struct ErrorCase {
  std::string text;
  std::string error;  // "" when the text reads
};

}  // namespace cloud::test_support
