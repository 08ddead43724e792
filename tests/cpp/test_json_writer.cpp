/*
 * Pins the exact bytes the JSON writer produces and checks that parsing them gives the same values
 * back. Floats and strings go out through format_float or to_string and return through parse. The
 * later tests also drive Writer directly: it appends to a string the caller owns and puts in the
 * commas and colons itself, so calls come in document order, a key before its value and an end for
 * each begin.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "foundation/json/json.h"

namespace json = cloud::json;

// Whole values keep ".0", so the text still shows a float and not an integer. Plain digits are
// expected for 1e15 and 1e-5, an exponent for 1e16 and 1e-6. Doubles near 1234567890123456.7 lie
// 0.25 apart, so that literal is really ...456.75, and the expected one-decimal form is ...456.8.
TEST(JsonFloat, ShortestRoundTripForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {300.0, "300.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {123456.789, "123456.789"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
}

TEST(JsonFloat, NonFiniteIsWrittenAsNull) {
  // JSON has no spelling for infinity or NaN, so these values do not survive a round trip as
  // floats.
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::nan("")})
    EXPECT_EQ(json::to_string(json::Value(d)), "null");
}

TEST(JsonFloat, WrittenFloatsReadBackToTheSameValue) {
  // The comparison below is exact, with no tolerance. The last literal is 2^53 + 1, which no
  // double can hold; it is already 9007199254740992 before it is written.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e100, 1e-300, 123.456e7, 9007199254740993.0}) {
    auto v = json::parse(json::to_string(json::Value(d)));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_f64(), d);
  }
}

TEST(JsonEscapes, StringsAreEscapedMinimally) {
  // The control-byte row passes its length, 3, because a string built from the bare literal would
  // end at the leading NUL. DEL, the slash and non-ASCII characters are expected to stay raw.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(json::Value(c.in)), c.out);
    auto back = json::parse(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(back->as_string(), c.in);
  }
}

// Strings are scanned a word at a time: every escape and every byte that
// only looks like one must be handled wherever it falls in a word.
TEST(JsonEscapes, EveryByteIsRightAtEveryPlaceInAWord) {
  struct Case {
    std::string raw;
    std::string written;
  } cases[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},        {"\n", R"(\n)"},
      {"\t", R"(\t)"},       {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"}, {" ", " "},             {"\x7f", "\x7f"},
      {"/", "/"},            {"\xc2\xa2", "\xc2\xa2"},  // U+00A2: 0xA2 is '"' | 0x80
      {"\xc2\x9c", "\xc2\x9c"},                        // U+009C: 0x9C is 0x1C | 0x80
      {"\xc3\x9c", "\xc3\x9c"},                        // 0xDC is '\\' | 0x80
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the tested byte at each position of two eight-byte words and just into a
    // third. The tail lengths below make the text end just before, on and just after such a
    // boundary.
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string raw = std::string(before, 'a') + c.raw + std::string(after, 'b');
        const std::string written =
            "\"" + std::string(before, 'a') + c.written + std::string(after, 'b') + "\"";
        SCOPED_TRACE(testing::PrintToString(raw));
        EXPECT_EQ(json::to_string(json::Value(raw)), written);
        auto back = json::parse(written);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->as_string(), raw);
      }
    }
  }
}

// What may not stand raw in a JSON string is refused wherever it falls.
TEST(JsonEscapes, RawControlBytesAndBadUtf8AreRefusedAtEveryPlace) {
  // The lone 0xC3 opens a two-byte sequence, and the "z" added after it cannot continue one, so
  // the sequence is broken and not merely cut off by the end of the text.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1, '\0'), "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\n", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1f", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "invalid unicode code point"},
      {"\xc3", "invalid unicode code point"},
      {"\xed\xa0\x80", "invalid unicode code point"},  // a surrogate
  };
  for (const auto& [bad, message] : cases) {
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string text = "\"" + std::string(before, 'a') + bad + "zz\"";
      SCOPED_TRACE(testing::PrintToString(text));
      auto v = json::parse(text);
      // Must stop the test on failure, since error() may only be called on a result that holds no
      // value.
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, message);
    }
  }
}

TEST(JsonWriter, CompactAndPretty) {
  auto v = json::parse(R"({"a":[1,-2,{"x":null}],"b":{},"c":[],"d":"s","e":true,"f":1.5})");
  ASSERT_TRUE(v.has_value());
  // The input is already compact with its keys in order, so writing it must give back the same
  // text. In the pretty form, empty objects and arrays stay on one line.
  EXPECT_EQ(json::to_string(*v), R"({"a":[1,-2,{"x":null}],"b":{},"c":[],"d":"s","e":true,"f":1.5})");
  EXPECT_EQ(json::to_string_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": \"s\",\n"
            "  \"e\": true,\n"
            "  \"f\": 1.5\n"
            "}");
  EXPECT_EQ(json::to_string_pretty(json::Value(json::Value::Array())), "[]");
}

// Keys take the same escapes as strings, and an empty view (which has no
// address) is written like any empty text.
TEST(JsonWriter, KeysAreEscapedAndEmptyViewsWritten) {
  for (bool pretty : {false, true}) {
    std::string out;
    json::Writer w(out, pretty);
    w.begin_object();
    w.key("a\"b\n");
    w.string(std::string_view{});
    // An empty key is still an entry: it gets its comma, its quotes and its colon.
    w.key(std::string_view{});
    w.string("x");
    w.end_object();
    EXPECT_EQ(out, pretty ? "{\n  \"a\\\"b\\n\": \"\",\n  \"\": \"x\"\n}"
                          : R"({"a\"b\n":"","":"x"})");
  }
}

TEST(JsonWriter, StreamingWriterSeparatesEntries) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("n");
  // This value and the INT64_MIN below are the ends of the two 64-bit ranges; a detour through
  // double would lose digits of the first.
  w.u64(18446744073709551615ull);
  w.key("i");
  w.i64(INT64_MIN);
  w.key("list");
  w.begin_array();
  w.string("a");
  w.begin_object();
  w.end_object();
  w.boolean(false);
  w.null();
  // The text goes in as given, without quotes or escapes, but still gets the comma that separates
  // it from the null before it.
  w.raw("[1]");
  w.end_array();
  w.key("v");
  w.value(json::Value(2.0));
  w.end_object();
  EXPECT_EQ(out, R"({"n":18446744073709551615,"i":-9223372036854775808,"list":["a",{},false,null,[1]],"v":2.0})");
}
