#include <gtest/gtest.h>

#include <string>

#include "foundation/text/byte_scan.h"
#include "foundation/text/quoted.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"

using namespace cloud::text;

TEST(Utf8, ValidationFindsTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    std::string message;  // empty when valid
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong
      {"x\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto err = validate_utf8(c.bytes);
    EXPECT_EQ(err ? err->message() : std::string(), c.message);
  }
}

// ASCII is passed over a word at a time: a bad byte must be found, with its
// index, wherever it falls in a word.
TEST(Utf8, TheFirstBadByteIsFoundAtEveryPlaceInAWord) {
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after : {0, 1, 8, 9}) {
      const std::string text = std::string(before, 'a') + "\xff" + std::string(after, 'b');
      const auto err = validate_utf8(text);
      ASSERT_TRUE(err.has_value()) << before;
      EXPECT_EQ(err->valid_up_to, before);
      EXPECT_EQ(err->error_length, 1u);
      EXPECT_FALSE(validate_utf8(std::string(before, 'a') + "\xc3\xa9" + std::string(after, 'b')));
    }
  }
}

// The scans go a word at a time and end on a word that may overlap bytes
// already passed: the first stop byte must be found wherever it falls, for
// every length and start, and a byte just above a stop must not hide it.
TEST(ByteScan, FindsTheFirstStopByteAtEveryPlace) {
  const auto special = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  const auto stop = [&](unsigned char c) { return special(c) || c >= 0x80; };
  const auto naive = [](const char* p, const char* end, auto is) {
    while (p != end && !is(static_cast<unsigned char>(*p))) ++p;
    return p;
  };
  const char stops[] = {'"', '\\', '\x1f', '\0', '\n', '\x80', '\xff'};
  std::string buffer;
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t len = 0; len <= 26; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {  // at == len: no stop byte
        for (char c : stops) {
          // Fillers next to the stop values, where a borrow could mark wrongly.
          buffer.assign(start, '"');
          for (std::size_t i = 0; i < len; ++i) buffer += static_cast<char>(i % 2 ? 0x21 : 0x7f);
          if (at < len) buffer[start + at] = c;
          if (at + 1 < len) buffer[start + at + 1] = '\x20';
          const char* b = buffer.data() + start;
          const char* e = b + len;
          SCOPED_TRACE(testing::Message() << "start " << start << " len " << len << " at " << at
                                          << " byte " << int(static_cast<unsigned char>(c)));
          EXPECT_EQ(find_json_string_special(b, e) - b, naive(b, e, special) - b);
          EXPECT_EQ(find_json_string_stop(b, e) - b, naive(b, e, stop) - b);
          EXPECT_EQ(find_non_ascii(b, e) - b,
                    naive(b, e, [](unsigned char x) { return x >= 0x80; }) - b);
        }
      }
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalBadSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a" + r + "b");
  EXPECT_EQ(to_utf8_lossy("\xF0\x9F\x98"), r);             // one truncated sequence
  EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), r + r + r);     // a surrogate is three faults
  EXPECT_EQ(to_utf8_lossy("\xE2\x82" "x\xE2\x82"), r + "x" + r);
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
  std::size_t pos = 0;
  EXPECT_FALSE(decode_utf8("\xC3", pos));
  EXPECT_EQ(pos, 0u);
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  https://x.test/  ", "https://x.test/"},
      {"\xC2\xA0\xE3\x80\x80" "a b\xE2\x80\xA8\xC2\x85", "a b"},  // NBSP, ideographic space, LS, NEL
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero width space is not White_Space
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},  // neither is the BOM
      {" \xFF ", "\xFF"},                         // a bad byte stops the trim
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
  EXPECT_TRUE(is_blank("\xE2\x80\x83\t"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(Quoted, EscapesQuotesBackslashesAndNonPrintables) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"fs-1", R"("fs-1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's /mnt/d\xC3\xA9j\xC3\xA0", "\"it's /mnt/d\xC3\xA9j\xC3\xA0\""},
      {"\xE2\x80\x8B\xC2\xA0\xE2\x80\xA8 ", "\"\\u{200b}\\u{a0}\\u{2028} \""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEE\x80\x80", R"("\u{e000}")"},   // private use
      {"\xF0\xAF\xBF\xBF\xF3\xA0\x80\x81", R"("\u{2ffff}\u{e0001}")"},  // unassigned, format
      {"a\xFF", R"("a\x{ff}")"},
      // Marks that extend the character before them are escaped, even where
      // they are printable (a combining acute, an enclosing circle); spacing
      // marks are not.
      {"e\xCC\x81", R"("e\u{301}")"},
      {"a\xE2\x83\x9D", R"("a\u{20dd}")"},
      {"\xE0\xA6\x95\xE0\xA6\xBE", "\"\xE0\xA6\x95\\u{9be}\""},  // other grapheme extender
      {"\xE0\xA4\x95\xE0\xA4\xBF", "\"\xE0\xA4\x95\xE0\xA4\xBF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(cloud::text::quoted(c.in), c.out);
  }
}
