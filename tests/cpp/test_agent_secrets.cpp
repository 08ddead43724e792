/*
 * Feeds JSON text to the readers for secret references, credential grants and resolved environment
 * variables, and compares what comes back. Each test walks a table through rewritten, which yields
 * the value written out again, or "error: " and the message when the text is refused. So one
 * string comparison covers both the reading and the writing. The messages are compared whole, line
 * and column included, which pins where the reader stops as well as why. The last test also uses
 * read_error, which gives the bare message, for lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_wire_support.h"
#include "wire/secrets.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

namespace {
// The lower-case hyphenated form, which is the one the writer produces. The other spellings in the
// tables are the same id, so they must come back as this text.
constexpr char kId[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
}

// An input may be an object or an array, and may leave the policy out, but the output has one
// form: an object with the policy spelled out. An absent policy is written as "active".
TEST(FunctionSecretReference, ReadsPoliciesInEveryFormAndWritesThemBack) {
  struct Case {
    std::string text, out;
  };
  // The shared answer of the accepted pinned cases. Bare upper-case digits, braces and the
  // urn:uuid: prefix are all rewritten to kId.
  const std::string pinned_out =
      std::string(R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":")") + kId +
      R"("}}})";
  // Strictness differs by level: an extra "note" inside "pinned" is read past and dropped, while
  // an extra "purpose" on the reference is refused. Columns count from 1, and the policy's value
  // starts at column 48, so a null policy fails there. With version_id "x" given twice, the error
  // is the bad UUID at column 74, the end of the first value, because reading stops before the
  // second key is seen.
  const Case cases[] = {
      {R"({"secret_id":"s","target":"T"})", R"({"secret_id":"s","target":"T","version_policy":"active"})"},
      {R"(["s","T"])", R"({"secret_id":"s","target":"T","version_policy":"active"})"},
      {R"({"secret_id":"s","target":"T","version_policy":{"active":null}})",
       R"({"secret_id":"s","target":"T","version_policy":"active"})"},
      {std::string(R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":")") + kId +
           R"(","note":[1]}}})",
       pinned_out},
      {std::string(R"(["s","T",{"pinned":[")") + kId + R"("]}])", pinned_out},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":"67E5504410B1426F9247BB680E5FE0C8"}}})",
       pinned_out},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}}})",
       pinned_out},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}}})",
       pinned_out},
      // refusals of the policy
      {R"({"secret_id":"s","target":"T","version_policy":{"active":{}}})",
       "error: invalid type: map, expected unit at line 1 column 58"},
      {R"({"secret_id":"s","target":"T","version_policy":"pinned"})",
       "error: invalid type: unit variant, expected struct variant at line 1 column 55"},
      {R"({"secret_id":"s","target":"T","version_policy":null})", "error: expected value at line 1 column 48"},
      {R"({"secret_id":"s","target":"T","version_policy":["active"]})", "error: expected value at line 1 column 48"},
      {R"({"secret_id":"s","target":"T","version_policy":"Active"})",
       "error: unknown variant `Active`, expected `active` or `pinned` at line 1 column 55"},
      {R"({"secret_id":"s","target":"T","version_policy":{"Pinned":{}}})",
       "error: unknown variant `Pinned`, expected `active` or `pinned` at line 1 column 56"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":"x"}})",
       "error: invalid type: string \"x\", expected struct variant SecretVersionPolicy::Pinned at line 1 column 61"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{}}})",
       "error: missing field `version_id` at line 1 column 59"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":[]}})",
       "error: invalid length 0, expected struct variant SecretVersionPolicy::Pinned with 1 element at line 1 column 59"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":"x","version_id":"y"}}})",
       "error: UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 1 at line 1 column 74"},
      {std::string(R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":")") + kId +
           R"(","version_id":")" + kId + R"("}}})",
       "error: duplicate field `version_id` at line 1 column 122"},
      {R"({"secret_id":"s","target":"T","version_policy":{"active":null,"pinned":{}}})",
       "error: expected value at line 1 column 62"},
      {R"({"secret_id":"s","target":"T","version_policy":{"pinned":{"version_id":5}}})",
       "error: invalid type: integer `5`, expected a formatted UUID string at line 1 column 73"},
      // refusals of the reference itself
      {R"({"secret_id":"s","target":"T","purpose":"x"})",
       "error: unknown field `purpose`, expected one of `secret_id`, `target`, `version_policy` at line 1 column 39"},
      {R"({"secret_id":"s","secret_id":"s","target":"T"})", "error: duplicate field `secret_id` at line 1 column 28"},
      {R"({"target":"T"})", "error: missing field `secret_id` at line 1 column 14"},
      {R"(["s"])", "error: invalid length 1, expected struct FunctionSecretReference with 3 elements at line 1 column 5"},
      {R"(["s","T","active","x"])", "error: trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    // Adds the input text to a failure, since the rows share one EXPECT and its line number would
    // not tell them apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<FunctionSecretReference>(c.text), c.out);
  }
}

// The expiry is read as a plain signed number and is not compared with a clock, so -1 is accepted
// and written back.
TEST(AgentCredentialGrant, ReadsASignedExpiryAndAUuidId) {
  struct Case {
    std::string text, out;
  };
  // A std::string and not the array, because the rows join it to literals with +, which does not
  // work between two character pointers.
  const std::string id = kId;
  // The range is tried at both ends of a signed 64-bit integer. 9223372036854775807 is kept, and
  // one more is refused at column 105, its last digit, instead of wrapping. 1.0 is refused too,
  // although its value is whole: the type goes by how the number is written.
  const Case cases[] = {
      {R"({"grant_id":")" + id + R"(","bearer_token":"tok","expires_at_ms":-1})",
       R"({"grant_id":")" + id + R"(","bearer_token":"tok","expires_at_ms":-1})"},
      {R"(["67e5504410b1426f9247bb680e5fe0c8","tok",9223372036854775807])",
       R"({"grant_id":")" + id + R"(","bearer_token":"tok","expires_at_ms":9223372036854775807})"},
      {R"({"grant_id":")" + id + R"(","bearer_token":"t","expires_at_ms":-9223372036854775808})",
       R"({"grant_id":")" + id + R"(","bearer_token":"t","expires_at_ms":-9223372036854775808})"},
      {R"({"grant_id":")" + id + R"(","bearer_token":"t","expires_at_ms":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 105"},
      {R"({"grant_id":")" + id + R"(","bearer_token":"t","expires_at_ms":1.0})",
       "error: invalid type: floating point `1.0`, expected i64 at line 1 column 89"},
      {R"({"grant_id":"not-a-uuid","bearer_token":"t","expires_at_ms":1})",
       "error: UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 10 at line 1 column 24"},
      {R"({"grant_id":null,"bearer_token":"t","expires_at_ms":1})",
       "error: invalid type: null, expected a formatted UUID string at line 1 column 17"},
      {R"({"grant_id":")" + id + R"(","bearer_token":null,"expires_at_ms":1})",
       "error: invalid type: null, expected a string at line 1 column 71"},
      {R"({"grant_id":")" + id + R"(","bearer_token":"t","expires_at_ms":1,"scope":"x"})",
       "error: unknown field `scope`, expected one of `grant_id`, `bearer_token`, `expires_at_ms` at line 1 column 95"},
      {R"({"grant_id":")" + id + R"(","expires_at_ms":1})", "error: missing field `bearer_token` at line 1 column 69"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<AgentCredentialGrant>(c.text), c.out);
  }
}

TEST(ResolvedEnvironmentVariable, ReadsBothFormsAndRefusesStrangers) {
  struct Case {
    std::string text, out;
  };
  // An empty value is a value and survives, unlike a missing one. In these raw strings \n is a
  // JSON escape of two characters, and it must be written back as an escape. The unknown key fails
  // at column 29, the end of the key, before its value is read.
  const Case cases[] = {
      {R"({"target":"A","value":""})", R"({"target":"A","value":""})"},
      {R"(["A","v\n"])", R"({"target":"A","value":"v\n"})"},
      {R"({"target":"A"})", "error: missing field `value` at line 1 column 14"},
      {R"({"value":"v","target":"A","x":1})", "error: unknown field `x`, expected `target` or `value` at line 1 column 29"},
      {R"(["A","v",1])", "error: trailing characters at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<ResolvedEnvironmentVariable>(c.text), c.out);
  }
  // Null is not taken as an empty list. read_error's message has no "error: " in front, unlike the
  // tables above.
  EXPECT_EQ(read_error<std::vector<ResolvedEnvironmentVariable>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(read_error<std::vector<FunctionSecretReference>>(R"({"a":1})"),
            "invalid type: map, expected a sequence at line 1 column 1");
}
