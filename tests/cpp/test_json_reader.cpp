/*
 * Checks reading JSON without a target type: json::parse builds a tree, json::validate checks the
 * text without returning one, and both must fail with the same message at the same position. One
 * table of broken texts drives both readers, so a new syntax error needs a row there and no new
 * test. Further tests fix the nesting limit of 127, the number kind chosen for a literal, string
 * decoding, and the two object orders. The last test runs both readers over a conformance suite
 * whose file names carry the expected verdict.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "testdata.h"

namespace json = cloud::json;

namespace {

// Lines count from 1. The column is the number of bytes already taken from the current line, so it
// is 0 for an empty text and 0 again right after a newline.
struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Every syntax message with the position it must carry.
const std::vector<SyntaxCase> kSyntax = {
    {"", "EOF while parsing a value", 1, 0},
    {"  ", "EOF while parsing a value", 1, 2},
    {"[1,", "EOF while parsing a value", 1, 3},
    {"{\"a\":1,", "EOF while parsing a value", 1, 7},
    {"x", "expected value", 1, 1},
    {"[1,x]", "expected value", 1, 4},
    {"\n\n  @", "expected value", 3, 3},
    {"1 2", "trailing characters", 1, 3},
    {"{} }", "trailing characters", 1, 4},
    {"{1:2}", "key must be a string", 1, 2},
    {"{,\"a\":1}", "key must be a string", 1, 2},
    {"{\"a\" 1}", "expected `:`", 1, 6},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
    {"[1 2]", "expected `,` or `]`", 1, 4},
    {"{\"a\":1", "EOF while parsing an object", 1, 6},
    {"{\"a\"", "EOF while parsing an object", 1, 4},
    {"{", "EOF while parsing an object", 1, 1},
    {"[1", "EOF while parsing a list", 1, 2},
    {"[", "EOF while parsing a list", 1, 1},
    {"[1,]", "trailing comma", 1, 4},
    {"{\"a\":1,}", "trailing comma", 1, 8},
    {"[\n1,\n]", "trailing comma", 3, 1},
    {"tru", "EOF while parsing a value", 1, 3},
    {"trux", "expected ident", 1, 4},
    {"nul1", "expected ident", 1, 4},
    {"fals", "EOF while parsing a value", 1, 4},
    {"-a", "invalid number", 1, 2},
    {"-", "invalid number", 1, 1},
    {"01", "invalid number", 1, 2},
    {"1.a", "invalid number", 1, 3},
    {"1.", "EOF while parsing a value", 1, 2},
    {"1e", "EOF while parsing a value", 1, 2},
    {"1ea", "invalid number", 1, 3},
    {"1e400", "number out of range", 1, 5},
    {"[-1e400]", "number out of range", 1, 7},
    {"\"ab", "EOF while parsing a string", 1, 3},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
    {"\"\\x\"", "invalid escape", 1, 3},
    {"\"\\", "EOF while parsing a string", 1, 2},
    {"\"\\u12\"", "EOF while parsing a string", 1, 6},
    {"\"\\u12g4\"", "invalid escape", 1, 6},
    {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
    {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
    {"\"\\ud800", "EOF while parsing a string", 1, 7},
    {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
    {"\"\xff\"", "invalid unicode code point", 1, 3},
    {"[\"ok\",\"\xc3\x28\"]", "invalid unicode code point", 1, 10},
    {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
};

// The brackets are balanced, so the text is well formed and depth alone can make it fail.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonSyntax, TreeReaderMessagesAndPositions) {
  for (const auto& c : kSyntax) {
    auto r = json::parse(c.text);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

// Skipping checks the text as strictly as building a tree does.
TEST(JsonSyntax, SkipperGivesTheSameErrors) {
  for (const auto& c : kSyntax) {
    auto r = json::validate(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The whole text is compared, position included; that parse itself is right is settled by the
    // test above.
    EXPECT_EQ(r.error().text(), json::parse(c.text).error().text()) << c.text;
  }
}

TEST(JsonSyntax, ErrorTextAppendsThePositionOnlyWhenKnown) {
  EXPECT_EQ((json::Error{"expected value", 3, 7}).text(), "expected value at line 3 column 7");
  EXPECT_EQ((json::Error{"missing field `a`", 0, 0}).text(), "missing field `a`");
}

TEST(JsonSyntax, WhiteSpaceAroundTheValue) {
  EXPECT_TRUE(json::parse(" \t\r\n{} \t\r\n").has_value());
  // Form feed and non-breaking space are not JSON white space.
  EXPECT_EQ(json::parse("{}\f").error().message, "trailing characters");
  // The two bytes of U+00A0 stand where a value should begin, so the message differs from that for
  // a stray byte after a finished value.
  EXPECT_EQ(json::parse("\xc2\xa0{}").error().message, "expected value");
}

TEST(JsonDepth, HundredTwentySevenLevelsAreFineTheNextFails) {
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  EXPECT_TRUE(json::validate(nested(127)).has_value());
  // The braced list holds its own Error objects, so they outlive the results they were taken from.
  for (auto r : {json::parse(nested(128)).error(), json::validate(nested(128)).error()}) {
    EXPECT_EQ(r.message, "recursion limit exceeded");
    EXPECT_EQ(r.column, 128u);
  }
  std::string objects;
  // Five bytes a level and never closed: the limit must strike at the 128th brace, byte 636, long
  // before the end of input is noticed.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  auto r = json::parse(objects);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 127u * 5 + 1);  // at the 128th "{"
}

TEST(JsonDepth, HostileNestingFailsCleanlyEverywhere) {
  const std::string deep(100000, '[');
  EXPECT_EQ(json::parse(deep).error().message, "recursion limit exceeded");
  EXPECT_EQ(json::validate(deep).error().message, "recursion limit exceeded");
  EXPECT_EQ(json::read<json::Value>(deep).error().message, "recursion limit exceeded");
  // The vector takes the first bracket and the raw values take the rest, so the depth has to be
  // counted across both.
  EXPECT_EQ(json::read<std::vector<json::Value>>(deep).error().message,
            "recursion limit exceeded");
  // The fourth bracket stands where an int is due, so the type error comes before the depth can
  // matter.
  EXPECT_EQ(json::read<std::vector<std::vector<std::vector<int>>>>("[[[" + deep).error().message,
            "invalid type: sequence, expected i32");
}

// A literal without sign, fraction or exponent is U64 up to 2^64-1, a negative one is I64 down to
// -2^63, and beyond either it becomes F64. "-0" is F64 because no integer keeps its sign.
// Underflow is no error: 1e-400 reads as 0.0, while 1e400 is refused.
TEST(JsonValueTree, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    json::Value::Type type;
  } cases[] = {
      {"0", json::Value::Type::U64},
      {"18446744073709551615", json::Value::Type::U64},
      {"18446744073709551616", json::Value::Type::F64},
      {"-1", json::Value::Type::I64},
      {"-9223372036854775808", json::Value::Type::I64},
      {"-9223372036854775809", json::Value::Type::F64},
      {"-0", json::Value::Type::F64},
      {"1.0", json::Value::Type::F64},
      {"1e2", json::Value::Type::F64},
      {"1e-400", json::Value::Type::F64},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->as_u64(), 18446744073709551615ull);
  EXPECT_EQ(json::parse("-9223372036854775808")->as_i64(), INT64_MIN);
  EXPECT_EQ(json::parse("0.1")->as_f64(), 0.1);
  EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);
}

TEST(JsonValueTree, StringsAreDecoded) {
  auto v = json::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "raw é"])");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_string(), "raw \xc3\xa9");
}

TEST(JsonValueTree, ObjectOrders) {
  const std::string text = R"({"b":1,"a":2,"b":3})";
  auto ins = json::parse(text);
  ASSERT_TRUE(ins.has_value());
  ASSERT_EQ(ins->as_object().size(), 3u);  // duplicates kept, in input order
  EXPECT_EQ(ins->as_object().entries()[0].first, "b");
  // With repeated keys in input order, find gives the first one, whereas the sorted object below
  // keeps the last.
  EXPECT_EQ(ins->find("b")->as_u64(), 1u);
  auto sorted = json::parse(text, json::ObjectOrder::Sorted);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(json::to_string(*sorted), R"({"a":2,"b":3})");  // the last "b" wins

  // Inserting directly follows the same rule as parsing: the second "a" replaces the value 2 with
  // 4 and adds no entry.
  json::Object o(json::ObjectOrder::Sorted);
  o.insert("z", 1);
  o.insert("a", 2);
  o.insert("m", 3);
  o.insert("a", 4);
  EXPECT_EQ(json::to_string(json::Value(std::move(o))), R"({"a":4,"m":3,"z":1})");
}

TEST(JsonConformance, TestSuite) {
  namespace fs = std::filesystem;
  const fs::path dir = cloud::testing::testdata_dir("json-test-suite/test_parsing");
  REQUIRE_TESTDATA(dir);
  int y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    auto tree = json::parse(text);
    auto checked = json::validate(text);
    // Holds for the "i_" files too: either verdict will do there, but both readers must give the
    // same one.
    EXPECT_EQ(tree.has_value(), checked.has_value()) << name;
    if (name.starts_with("y_")) {
      ++y;
      // The streamed part runs only on failure, so error() isn't called on a tree that was read.
      EXPECT_TRUE(tree.has_value()) << name << ": " << tree.error().text();
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(tree.has_value()) << name;
    } else if (name.starts_with("i_")) {
      ++i;  // either answer is allowed; reaching here means no crash
    }
  }
  // An empty directory, or one with other file names, would otherwise pass without checking
  // anything.
  EXPECT_GT(y, 0);
  EXPECT_GT(n, 0);
  EXPECT_GT(i, 0);
}
