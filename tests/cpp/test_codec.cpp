/*
 * Exercises the base64, hex, UUID and PNG codecs. Tables pin down both the decoded bytes and the
 * exact wording of refusals, and a loop round-trips base64 inputs of growing length. A further
 * table is decided twice, by these codecs and by a Python script that gets its cases through a
 * temporary file and answers one line per case. The PNG test compares encodings with and without a
 * deadline. Bytes are mostly compared as hex text, which keeps unprintable values readable in
 * failures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/codec/png.h"
#include "foundation/codec/uuid.h"
#include "python_check.h"

using namespace cloud::codec;

namespace {

// Takes ints so that values above 0x7f need no cast at the call, and builds the string byte by
// byte so that a zero byte does not end it.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Decoded bytes, or the refusal's message.
template <class R>
std::string outcome(const R& r) {
  // The "ok " prefix keeps a successful empty result apart from a message: empty text gives "ok ",
  // and "QQ==" gives "ok 41".
  return r ? "ok " + hex_encode(*r) : r.error().message();
}

}  // namespace

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The row 0xfb 0xff 0xbf splits into the six-bit values 62, 63, 62, 63, which are the only two
  // where the alphabets differ. Two zero bytes need three symbols for their 16 bits, hence "AAA="
  // with one pad.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {bytes_of({0xfb, 0xff, 0xbf}), "+/+/", "-_-_"},
      {bytes_of({0x00, 0x00}), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    // Starts from a non-empty string to show that the append form keeps what is already there.
    std::string appended = "x:";
    base64_encode_append(appended, c.bytes);
    EXPECT_EQ(appended, "x:" + c.standard);
    // The fallback equals none of the expected bytes, so a refusal fails as an ordinary mismatch.
    EXPECT_EQ(base64_decode(c.standard).value_or("<refused>"), c.bytes);
    EXPECT_EQ(base64url_decode(c.url).value_or("<refused>"), c.bytes);
  }
}

// Every length and every byte value survives both round trips, and the
// unpadded URL-safe text is the standard one with its alphabet swapped.
TEST(Base64, EveryLengthAndByteRoundTrips) {
  // Grows by one byte at the end of each pass, so pass n tests length n, from the empty string up
  // to 299 bytes. All three remainders modulo 3, and with them all padding widths, come up again
  // and again.
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string std_text = base64_encode(bytes);
    const std::string url_text = base64url_encode(bytes);
    ASSERT_EQ(std_text.size() % 4, 0u);
    std::string swapped = std_text;
    while (!swapped.empty() && swapped.back() == '=') swapped.pop_back();
    // Works on a copy whose padding is already gone, so a plain symbol-for-symbol swap must give
    // the URL-safe text.
    for (char& c : swapped) c = c == '+' ? '-' : c == '/' ? '_' : c;
    ASSERT_EQ(url_text, swapped) << n;
    ASSERT_EQ(base64_decode(std_text).value_or("<refused>"), bytes) << n;
    ASSERT_EQ(base64url_decode(url_text).value_or("<refused>"), bytes) << n;
    // 167 is odd, so 256 passes in a row produce each byte value once: 13, 180, 91 and so on. The
    // longer strings therefore hold all 256 values.
    bytes += static_cast<char>((n * 167 + 13) & 0xff);
  }
}

TEST(Base64, StandardDecoderRefusesAllButTheCanonicalText) {
  struct Case {
    std::string text, outcome;
  };
  // One byte leaves four unused bits in its second symbol. Q is 16, with those bits zero, but R is
  // 17, so "QR==" is refused and names R by its byte value 82 at offset 1. Where several faults
  // meet, the rows also fix which is reported: "QQ=A" blames the "=" at offset 2, but "QQ=" before
  // a byte outside the alphabet blames that byte at offset 3. The last row passes its length
  // because the string would otherwise stop at the zero byte.
  const Case cases[] = {
      {"", "ok "},
      {"QQ==", "ok 41"},
      {"QUI=", "ok 4142"},
      {"QUJD", "ok 414243"},
      // unused low bits set: the text another encoder would never write
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUJDRB==", "Invalid last symbol 66, offset 5."},
      // padding left out, cut short or too long
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QQ===", "Invalid padding"},
      // padding where none may stand
      {"=", "Invalid symbol 61, offset 0."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      // one symbol too many or too few for a group
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      // symbols outside the alphabet, white space and the URL-safe pair included
      {"QU*D", "Invalid symbol 42, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {" QUJD", "Invalid symbol 32, offset 0."},
      {"-_-_", "Invalid symbol 45, offset 0."},
      {"QUJ_", "Invalid symbol 95, offset 3."},
      {"QQ=\xc3\xa9", "Invalid symbol 195, offset 3."},
      {std::string("QU\0D", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) {
    // Prints the text escaped, so the newline, the zero byte and the non-ASCII bytes stay visible
    // in a failure.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(outcome(base64_decode(c.text)), c.outcome);
  }
}

TEST(Base64, UrlSafeDecoderTakesNoPaddingAndOnlyItsOwnAlphabet) {
  struct Case {
    std::string text, outcome;
  };
  // The same "=" gets two different refusals. After an incomplete group, as in "QQ==", it is a
  // padding fault; after a complete group, as in "QUJD=", or at the very start, it counts as a
  // foreign symbol, 61.
  const Case cases[] = {
      {"", "ok "},
      {"-_-_", "ok fbffbf"},
      {"QQ", "ok 41"},
      {"QUI", "ok 4142"},
      {"QQ==", "Invalid padding"},
      {"QUI=", "Invalid padding"},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"=", "Invalid symbol 61, offset 0."},
      {"QR", "Invalid last symbol 82, offset 1."},
      {"QUJ", "Invalid last symbol 74, offset 2."},
      {"Q", "Invalid input length: 1"},
      {"+/+/", "Invalid symbol 43, offset 0."},
      {"QU/D", "Invalid symbol 47, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(base64url_decode(c.text)), c.outcome);
  }
}

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  EXPECT_EQ(hex_encode(bytes_of({0x00, 0x0f, 0xab, 0xff})), "000fabff");
  std::string out = "sha:";
  hex_encode_append(out, "\x01\xfe");
  EXPECT_EQ(out, "sha:01fe");
  // An empty optional means a refusal is expected. The first row needs a present but empty string,
  // since empty text decodes to no bytes.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
    std::string error;
  };
  // Offsets count from 0 and the digit is named by its byte value: in "0g" the g is 103 at offset
  // 1. An odd length is reported with the length itself.
  const Case cases[] = {
      {"", std::string(), ""},
      {"00fFaB", bytes_of({0x00, 0xff, 0xab}), ""},
      {"abc", std::nullopt, "odd number of hex digits: 3"},
      {"0g", std::nullopt, "invalid hex digit 103 at offset 1"},
      {"0 ", std::nullopt, "invalid hex digit 32 at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = hex_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

namespace {

constexpr char kCanonicalUuid[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
struct UuidCase {
  std::string text;
  std::string error;  // empty when it reads as kCanonicalUuid
};

// Takes the reader as a function pointer so that both UUID readers run through the same checks.
// Comparing to_string() with the canonical text means upper case, braces and prefix must all be
// gone after reading. A failed ASSERT leaves this helper at once, so later cases of that table are
// not run.
void expect_uuid_reads(std::expected<Uuid, std::string> (*reader)(std::string_view),
                       std::span<const UuidCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = reader(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->to_string(), kCanonicalUuid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace

TEST(Uuid, ReadsTheFourFormsAndRefusesTheRest) {
  // The length picks the form: 32 bare, 36 hyphenated, 38 braced, 45 with the prefix. That is why
  // the text in round brackets, at 38, is told that `{` was expected, while braces around the bare
  // form make 34 and fail on length. Offsets start at 0 and count the whole text: the newline sits
  // at 34 within the UUID, plus 9 for `urn:uuid:`, which gives 43.
  const UuidCase cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c8", ""},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", ""},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", ""},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", ""},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", ""},
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"67e5504410b1426f9247bb680e5fe0cg",
       "invalid character: expected a hexadecimal digit, found `g` at 31"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", "invalid character: expected `-`, found `x` at 8"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid character: expected a hexadecimal digit, found `-` at 7"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: expected `{`, found `(` at 0"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid character: expected `}`, found `]` at 37"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: expected the prefix `urn:uuid:`"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0\n8", "invalid character: expected a hexadecimal digit, found byte 10 at 43"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid length: expected 32, 36, 38 or 45 characters, found 34"},
  };
  expect_uuid_reads(&parse_uuid, cases);
}

// The plain reader takes the two bare forms only and names a misplaced
// hyphen by its 1-based character.
TEST(Uuid, PlainFormsAndTheirShortFaults) {
  // The x at offset 8 is thus reported as character 9. In the 32-character form a hyphen is not a
  // group fault but a bad digit, as the last row shows.
  const UuidCase cases[] = {
      {"67e5504410b1426f9247bb680e5fe0c8", ""},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", ""},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}",
       "invalid length: expected 32 or 36 characters, found 38"},
      {"", "invalid length: expected 32 or 36 characters, found 0"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", "invalid group at character 9"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group at character 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: expected a hexadecimal digit"},
      {"67e5504410b1426f9247bb680e5fe0-8", "invalid character: expected a hexadecimal digit"},
  };
  expect_uuid_reads(&parse_plain_uuid, cases);
}

TEST(Uuid, VersionFourCarriesItsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto u = new_uuid_v4();
    ASSERT_TRUE(u) << u.error();
    const std::string text = u->to_string();
    ASSERT_EQ(text.size(), 36u);
    // With groups of 8, 4, 4, 4 and 12 digits, the third group starts at 14 and holds the version
    // digit. The fourth starts at 19, and its top two bits are 1 and 0, which leaves 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    // The nil fallback cannot equal a version 4 value, whose version bits are not zero, so a
    // refusal by parse_uuid fails the check.
    EXPECT_EQ(parse_uuid(text).value_or(Uuid{}), *u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(new_uuid_v4()->is_nil());
}

// Python's own modules decide the same table: the base64 texts that strict
// binascii decoding takes and that encode back to themselves, and the UUID
// texts that uuid.UUID takes. Python's UUID reader is looser (it drops every
// hyphen and any "urn:"/"uuid:"); the inputs only it takes are marked.
namespace {

// Comparing the re-encoded bytes with the input rejects texts whose unused bits are set, whatever
// the decoder makes of them. The URL-safe reader refuses "+", "/" and "=" first, then swaps the
// alphabet and adds -len % 4 pads, so two symbols get two. Each input line must print exactly one
// line, "-" or "ok " and hex, because answers are matched by position.
constexpr char kOracle[] = R"PY(
import base64, binascii, sys, uuid
def std(s):
    try:
        b = binascii.a2b_base64(s, strict_mode=True)
    except Exception:
        return None
    return b if base64.b64encode(b) == s else None
def url(s):
    if any(c in s for c in b'+/='):
        return None
    b = std(s.translate(bytes.maketrans(b'-_', b'+/')) + b'=' * (-len(s) % 4))
    if b is None or base64.urlsafe_b64encode(b).rstrip(b'=') != s:
        return None
    return b
def uid(s):
    try:
        return uuid.UUID(s.decode('ascii')).bytes
    except Exception:
        return None
for line in open(sys.argv[1]):
    kind, text = line.split()
    r = {'std': std, 'url': url, 'uuid': uid}[kind](bytes.fromhex(text[1:]))
    print('-' if r is None else 'ok ' + r.hex())
)PY";

struct OracleCase {
  std::string kind;  // "std", "url" or "uuid"
  std::string text;
  bool python_only = false;  // Python takes it; our reader must not
};

std::vector<std::string> ask_python(const std::vector<OracleCase>& cases) {
  // The process id keeps test processes that run at the same time from sharing one file.
  const std::string input = testing::TempDir() + "codec_oracle_" + std::to_string(getpid()) + ".txt";
  if (FILE* f = std::fopen(input.c_str(), "w")) {
    // Hex keeps newlines and spaces in a text from breaking the line format. The leading x gives
    // the empty text a second field, without which split() would return only the kind; the script
    // cuts it off again.
    for (const auto& c : cases) std::fprintf(f, "%s x%s\n", c.kind.c_str(), hex_encode(c.text).c_str());
    std::fclose(f);
  }
  const std::string text = cloud::test_support::run_python(kOracle, {input});
  std::remove(input.c_str());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a newline counts as an answer, so a line cut off at the end is dropped
  // and shows up in the size check of the caller.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

}  // namespace

TEST(CodecOracle, PythonDecidesTheSharedTableAlike) {
  std::vector<OracleCase> cases;
  // Each of these goes to both decoders, so padded texts also test that the URL-safe one refuses
  // them.
  for (std::string t : {"", "Zg==", "Zm8=", "Zm9vYmFy", "+/+/", "QQ==", "QR==", "QUJ=", "QUI=", "QQ",
                        "QQ=", "QQ===", "Q===", "====", "QUJD=", "QQ==QQ==", "Q", "QUJDR", "QU*D",
                        "QUJD\n", " QUJD", "-_-_", "AAAA", "//8=", "/w==", "/x==", "QQ=A"}) {
    cases.push_back({"std", t});
    cases.push_back({"url", t});
  }
  for (std::string t : {"Zg", "Zm8", "QR", "QUJ", "QUI", "_-8", "_w", "_x", "QUJDRA"})
    cases.push_back({"url", t});
  for (std::string t : {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                        "67E55044-10B1-426F-9247-BB680E5FE0C8",
                        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                        "00000000-0000-0000-0000-000000000000", "", "67e55044-10b1-426f-9247-bb680e5fe0c",
                        "67e5504410b1426f9247bb680e5fe0cg", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                        "{67e55044-10b1-426f-9247-bb680e5fe0c8]", "67e5504410b1426f9247bb680e5fe0c8a"})
    cases.push_back({"uuid", t});
  // Marked as taken by Python alone: misplaced or missing hyphens, braces around the bare form,
  // and prefixes other than the full `urn:uuid:`.
  for (std::string t : {"67e5504-410b1-426f-9247-bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                        "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1426f9247bb680e5fe0c8",
                        "urn:67e5504410b1426f9247bb680e5fe0c8"})
    cases.push_back({"uuid", t, true});

  const auto answers = ask_python(cases);
  // Must stop the test here, as the loop below indexes answers by case number.
  ASSERT_EQ(answers.size(), cases.size()) << "the Python check did not run";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.kind + " " + testing::PrintToString(c.text));
    std::string ours;
    if (c.kind == "uuid") {
      const auto r = parse_uuid(c.text);
      ours = r ? "ok " + hex_encode(std::string(r->bytes.begin(), r->bytes.end())) : "-";
    } else {
      const auto r = c.kind == "std" ? base64_decode(c.text) : base64url_decode(c.text);
      ours = r ? "ok " + hex_encode(*r) : "-";
    }
    // Checks both sides, so a mark that no longer fits Python's behaviour fails as well.
    if (c.python_only) {
      EXPECT_EQ(ours, "-");
      EXPECT_NE(answers[i], "-");
    } else {
      EXPECT_EQ(ours, answers[i]);
    }
  }
}

// A deadline ahead leaves the bytes as they are without one; one that has
// passed ends the encoding instead of finishing the image.
TEST(Png, EncodingStopsOnceItsDeadlineHasPassed) {
  std::vector<std::uint8_t> rgba(64 * 48 * 4);
  // A row is 64 * 4 = 256 bytes, and i * 7 repeats in its low byte after 256 steps. Adding i /
  // 256, the row number, makes the rows differ from one another.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const auto plain = encode_rgba_png(rgba, 64, 48);
  ASSERT_TRUE(plain) << plain.error();
  // Taken once and used for both deadlines. By the time it is passed on unchanged it has already
  // been reached, and a steady clock does not go back, so no sleep is needed.
  const auto now = std::chrono::steady_clock::now();
  const auto ahead = encode_rgba_png(rgba, 64, 48, now + std::chrono::hours(1));
  ASSERT_TRUE(ahead) << ahead.error();
  EXPECT_EQ(*ahead, *plain);
  const auto passed = encode_rgba_png(rgba, 64, 48, now);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), "deadline passed");
}
