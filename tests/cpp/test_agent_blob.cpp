/*
 * Checks how blob references, read plans and upload plans are read from JSON and what is written
 * back or reported when the input is wrong. Most tests loop over a table in which a row pairs an
 * input text with the expected result, and hand both to helpers shared by the wire tests. Text is
 * read either straight from the scanner, where errors carry a line and column, or from a value
 * parsed beforehand, where they carry none. The two routes word some length errors differently, so
 * both are exercised.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent_wire_support.h"
#include "wire/blob.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

TEST(BlobReference, ReadsItsFormsAndWritesItsThreeKeys) {
  struct Case {
    // The out string is either the exact rewritten JSON or "error: " followed by the message, so
    // one string comparison serves accepted and refused rows alike.
    std::string text, out;
  };
  // Keys may come in whatever order and unknown ones are skipped with their nested values, but
  // output order is fixed. An array stands for the fields in that same order. 18446744073709551615
  // is the largest u64; one more no longer fits an integer and is read as floating point, so its
  // error is a wrong type, while -1 is a wrong value. Columns point at the last character
  // consumed: in the -1 row the number fills columns 25 and 26, so 26 is reported.
  const Case cases[] = {
      {R"({"uri":"u","size_bytes":0,"sha256":"x","extra":[1,{"a":[]}]})",
       R"({"uri":"u","size_bytes":0,"sha256":"x"})"},
      {R"( {"sha256":"x","size_bytes":18446744073709551615,"uri":"u"} )",
       R"({"uri":"u","size_bytes":18446744073709551615,"sha256":"x"})"},
      {R"(["u",5,"x"])", R"({"uri":"u","size_bytes":5,"sha256":"x"})"},
      // Upper-case digests are read as given; the transfers compare them as text.
      {R"({"uri":"u","size_bytes":1,"sha256":"ABCD"})", R"({"uri":"u","size_bytes":1,"sha256":"ABCD"})"},
      {R"(["u",5])", "error: invalid length 2, expected struct BlobReference with 3 elements at line 1 column 7"},
      {R"(["u",5,"x",1])", "error: trailing characters at line 1 column 12"},
      {R"(["u",5,"x",])", "error: trailing comma at line 1 column 12"},
      {R"({"uri":"u","size_bytes":-1,"sha256":"x"})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"uri":"u","size_bytes":1.0,"sha256":"x"})",
       "error: invalid type: floating point `1.0`, expected u64 at line 1 column 27"},
      {R"({"uri":"u","size_bytes":18446744073709551616,"sha256":"x"})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 44"},
      {R"({"uri":"u","uri":"u","size_bytes":1,"sha256":"x"})", "error: duplicate field `uri` at line 1 column 16"},
      {R"({"size_bytes":1,"sha256":"x"})", "error: missing field `uri` at line 1 column 29"},
      {R"({"uri":"u","SHA256":"x","size_bytes":1})", "error: missing field `sha256` at line 1 column 39"},
      {R"({"uri":null,"size_bytes":1,"sha256":"x"})", "error: invalid type: null, expected a string at line 1 column 12"},
      {R"("u")", "error: invalid type: string \"u\", expected struct BlobReference at line 1 column 3"},
      {R"({"uri":"u","size_bytes":1,"sha256":"x")", "error: EOF while parsing an object at line 1 column 38"},
  };
  for (const auto& c : cases) {
    // Puts the row's input into a failure message. With EXPECT rather than ASSERT below, one bad
    // row does not keep the later rows from running.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<BlobReference>(c.text), c.out);
  }
}

TEST(BlobReference, ReadFromAParsedValueRefusesSurplusElements) {
  // A parsed array knows its full length, so the surplus element is reported as length 4. The
  // scanner, given the same text, stops at the surplus element and calls it trailing characters.
  EXPECT_EQ(value_error<BlobReference>(R"(["u",5,"x",1])"),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(value_error<BlobReference>(R"(["u"])"),
            "invalid length 1, expected struct BlobReference with 3 elements");
  EXPECT_EQ(value_error<BlobReference>(R"({"uri":"u","size_bytes":1,"sha256":"x","z":{}})"), "");
}

TEST(OptionalBlobReference, NullIsNoReferenceAndIsLeftOut) {
  // Two layers are in play: the outer result says whether reading worked, the inner optional
  // whether there is a reference. JSON null must succeed on the outer layer and be empty on the
  // inner one.
  auto none = json::read<std::optional<BlobReference>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = json::read<std::optional<BlobReference>>(R"(["u",1,"x"])");
  // Must be an ASSERT on both layers, since the next line dereferences both and an EXPECT would
  // carry on into an empty optional.
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ((*some)->uri, "u");
}

TEST(AgentReadPlan, KeepsHeadersByNameAndLeavesAnEmptyMapOut) {
  struct Case {
    std::string text, out;
  };
  // Headers may be missing, but null is refused, because only absence selects the default. A
  // repeated header name keeps its last value, so b given as 2 and then 3 ends as 3, and headers
  // are written in name order. A repeated field of the plan itself is an error instead. The array
  // with two elements reports length 3: the absent headers slot is filled by its default and
  // counted, and reading fails at the fourth element.
  const Case cases[] = {
      {R"({"url":"https://h/o","method":"GET","expires_at_ms":9})",
       R"({"url":"https://h/o","method":"GET","expires_at_ms":9})"},
      {R"({"url":"u","method":"GET","headers":{},"expires_at_ms":9})",
       R"({"url":"u","method":"GET","expires_at_ms":9})"},
      {R"({"url":"u","method":"GET","headers":{"b":"2","a":"1","b":"3"},"expires_at_ms":9})",
       R"({"url":"u","method":"GET","headers":{"a":"1","b":"3"},"expires_at_ms":9})"},
      {R"(["u","GET",{"x":"y"},9])", R"({"url":"u","method":"GET","headers":{"x":"y"},"expires_at_ms":9})"},
      {R"(["u","GET"])", "error: invalid length 3, expected struct AgentReadPlan with 4 elements at line 1 column 11"},
      {R"({"url":"u","method":"GET","headers":null,"expires_at_ms":9})",
       "error: invalid type: null, expected a map at line 1 column 41"},
      {R"({"url":"u","method":"GET","headers":{"a":1},"expires_at_ms":9})",
       "error: invalid type: integer `1`, expected a string at line 1 column 43"},
      {R"({"url":"u","method":"GET","expires_at_ms":9,"expires_at_ms":9})",
       "error: duplicate field `expires_at_ms` at line 1 column 59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<AgentReadPlan>(c.text), c.out);
  }
}

// The tag is judged while the text is scanned (with a position); the kind's
// own values are read from what was set aside, so their errors carry none.
TEST(AgentUploadPlan, ReadsEachKindFromTheTextAndRefusesBadTags) {
  struct Case {
    std::string text;
    // Empty in the rows that must fail; error then holds the whole expected message.
    std::optional<AgentUploadPlan> plan;
    std::string error;
  };
  // The kind may stand anywhere in an object but comes first in an array, with the fields after it
  // in order. Keys the chosen kind does not use are ignored whatever their type, as with url 7
  // under committed. Parts may mix object and array forms in one list. The number 4294967296 is
  // 2^32, one above the largest u32, so it fails on value, whereas 1.5 fails on type.
  const Case cases[] = {
      {R"({"kind":"committed"})", UploadCommitted{}, ""},
      {R"({"kind":"committed","url":7,"parts":null})", UploadCommitted{}, ""},
      {R"(["committed",1,2])", UploadCommitted{}, ""},
      {R"({"url":"u","method":"PUT","expires_at_ms":3,"kind":"single_put"})",
       UploadSinglePut{"u", "PUT", {}, 3}, ""},
      {R"({"kind":"single_put","url":"u","method":"PUT","headers":{"h":"v"},"expires_at_ms":3,"parts":[]})",
       UploadSinglePut{"u", "PUT", {{"h", "v"}}, 3}, ""},
      {R"(["multipart",8,[],9])", UploadMultipart{8, {}, 9}, ""},
      {R"({"kind":"multipart","part_size_bytes":8,"parts":[{"part_number":1,"url":"a"},[2,"b"]],"expires_at_ms":9})",
       UploadMultipart{8, {{1, "a"}, {2, "b"}}, 9}, ""},
      {R"({"kind":"single_put"})", std::nullopt, "missing field `url`"},
      {R"({"url":"u"})", std::nullopt, "missing field `kind` at line 1 column 11"},
      {R"({"kind":"Multipart"})", std::nullopt,
       "unknown variant `Multipart`, expected one of `committed`, `single_put`, `multipart` at line 1 column 19"},
      {R"({"kind":1})", std::nullopt, "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind":"committed","kind":"committed"})", std::nullopt, "duplicate field `kind` at line 1 column 26"},
      {R"([])", std::nullopt, "missing field `kind` at line 1 column 2"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected internally tagged enum AgentUploadPlan at line 1 column 1"},
      {R"({"kind":"multipart","part_size_bytes":8,"parts":{},"expires_at_ms":9})", std::nullopt,
       "invalid type: map, expected a sequence"},
      {R"({"kind":"multipart","part_size_bytes":8,"parts":[[4294967296,"u"]],"expires_at_ms":9})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"multipart","part_size_bytes":8,"parts":[[-1,"u"]],"expires_at_ms":9})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"multipart","part_size_bytes":8,"parts":[[1.5,"u"]],"expires_at_ms":9})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"multipart","part_size_bytes":8,"parts":[[4294967295]],"expires_at_ms":9})", std::nullopt,
       "invalid length 1, expected struct AgentUploadPart with 2 elements"},
      {R"({"kind":"single_put","url":"u","method":"PUT","expires_at_ms":3,"headers":null})", std::nullopt,
       "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read<AgentUploadPlan>(c.text, c.plan, c.error);
  }
}

TEST(AgentUploadPart, TakesEveryU32) {
  // Uses both ends of the u32 range, 0 and 4294967295, and reads one part from an array and the
  // other from an object with its keys reversed.
  auto r = json::read<std::vector<AgentUploadPart>>(R"([[0,"a"],{"url":"b","part_number":4294967295}])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<AgentUploadPart>{{0, "a"}, {4294967295u, "b"}}));
}
