/*
 * Checks how runner messages written as JSON text become typed values, and the exact wording of
 * each refusal. Tables pair a text with either the expected value or the expected error. Whole
 * messages go through deserialize_sdk_output, which adds a line and column to failures found while
 * scanning; lists of function calls are first parsed into a JSON tree and then converted by
 * json::from_value, whose errors here carry no position. No case depends on another, so the order
 * of table rows is free. Errors are compared as whole strings, so renaming a field or reordering a
 * list of variants breaks rows here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_wire_support.h"
#include "wire/sdk_output.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

namespace {

// Text that is read successfully gives an empty string, so a test that expects a refusal fails on
// the comparison instead of asking a successful result for its error.
std::string error_of(std::string_view text) {
  auto r = deserialize_sdk_output(text);
  return r ? std::string() : r.error();
}

// When output holds a value, the text must be accepted and error is not looked at. With
// std::nullopt the text must be refused, and error is compared in full.
struct OutputCase {
  std::string text;
  std::optional<SdkOutput> output;
  std::string error;
};

// The ASSERT macros return from this function only, so after a failed case the caller's loop still
// goes on to the next one. The trace adds the case's text to a failure, which is what tells the
// table rows apart.
void check(const OutputCase& c) {
  SCOPED_TRACE(c.text);
  auto r = deserialize_sdk_output(c.text);
  if (c.output) {
    // Has to come before the comparison, because after a refusal there is no value to dereference;
    // the refusal's own text is printed instead.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *c.output);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace

// A message may be an object, with `type` at any place among its keys, or an array that starts
// with the tag and then gives the fields in order. In the array form a trailing optional field can
// be left out: ["watch","a","c"] has no time limit.
TEST(SdkOutput, ReadsEveryMessageKind) {
  // `initialized` ignores extra keys whatever their values, even an attempt_id that is not a
  // string. A null timeout_ms or message counts as absent, while a timeout_ms of 0 stays a real
  // value. A missing metadata_base64 becomes an empty string. The tag of a success result may also
  // be its index, 0 for value and 1 for call_graph, and a failure reason may be written as an
  // object with one null member.
  const OutputCase cases[] = {
      {R"({"type":"initialized"})", sdk::Initialized{}, ""},
      {R"({"type":"initialized","attempt_id":[1,{}],"x":null})", sdk::Initialized{}, ""},
      {R"(["initialized"])", sdk::Initialized{}, ""},
      {R"({"type":"suspend","attempt_id":"a"})", sdk::Suspend{"a"}, ""},
      {R"(["suspend","a"])", sdk::Suspend{"a"}, ""},
      {R"({"attempt_id":"a","type":"resume"})", sdk::Resume{"a"}, ""},
      {R"({"type":"progress","attempt_id":"a","message":""})", sdk::Progress{"a", ""}, ""},
      {R"({"type":"call_batch","attempt_id":"a","calls":[]})", sdk::CallBatch{"a", {}}, ""},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c"})", sdk::Watch{"a", "c", std::nullopt}, ""},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":null})", sdk::Watch{"a", "c", std::nullopt}, ""},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":0})", sdk::Watch{"a", "c", 0}, ""},
      {R"(["watch","a","c"])", sdk::Watch{"a", "c", std::nullopt}, ""},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o","operation":{"operation":"set","key":"k","value_base64":"x"}})",
       sdk::RequestState{"a", "o", StateSet{"k", "x"}}, ""},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"","content_type":"t"}})",
       sdk::Success{"a", SdkValueResult{"", "", "t"}}, ""},
      {R"({"type":"success","attempt_id":"a","result":{"type":0,"output_base64":"b","metadata_base64":"m","content_type":"t"}})",
       sdk::Success{"a", SdkValueResult{"b", "m", "t"}}, ""},
      {R"({"type":"success","attempt_id":"a","result":{"type":1,"output_function_call_id":"c"}})",
       sdk::Success{"a", SdkCallGraphResult{"c"}}, ""},
      {R"({"type":"failure","attempt_id":"a","reason":"function_error"})",
       sdk::Failure{"a", FunctionFailureReason::FunctionError, std::nullopt}, ""},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":null},"message":null})",
       sdk::Failure{"a", FunctionFailureReason::Cancelled, std::nullopt}, ""},
      {R"(["failure","a","out_of_memory","oom"])", sdk::Failure{"a", FunctionFailureReason::OutOfMemory, "oom"}, ""},
      {" \t\r\n{\"type\":\"suspend\",\"attempt_id\":\"a\"} \n\n ", sdk::Suspend{"a"}, ""},
  };
  for (const auto& c : cases) check(c);
}

// Failures met while the text is scanned carry a position; those of the
// set-aside keys, read afterwards, carry none.
TEST(SdkOutput, RefusalsTellWhereTheTextWasWhenTheyWereFound) {
  // The column is where scanning had got to. In the row with two `type` keys, the second key ends
  // at column 24, so the duplicate is reported before its value is read. A bad tag wins over bad
  // fields: `nope` is refused at column 14 although attempt_id is a number. The outer tag must be
  // a string, unlike the result's tag, where 2 fails only for being out of range. For arrays the
  // reported length leaves out the tag, so ["suspend"] has length 0. Null is refused for
  // metadata_base64, which may be missing but not null.
  const OutputCase cases[] = {
      {R"("initialized")", std::nullopt,
       "invalid type: string \"initialized\", expected internally tagged enum SdkOutput at line 1 column 13"},
      {"7", std::nullopt, "invalid type: integer `7`, expected internally tagged enum SdkOutput at line 1 column 1"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum SdkOutput at line 1 column 4"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected internally tagged enum SdkOutput at line 1 column 4"},
      {R"({"type":4})", std::nullopt, "invalid type: integer `4`, expected variant identifier at line 1 column 10"},
      {R"({"type":"Success"})", std::nullopt,
       "unknown variant `Success`, expected one of `initialized`, `suspend`, `resume`, `progress`, `call_batch`, "
       "`watch`, `request_state`, `success`, `failure` at line 1 column 17"},
      {R"({"type":"nope","attempt_id":5})", std::nullopt,
       "unknown variant `nope`, expected one of `initialized`, `suspend`, `resume`, `progress`, `call_batch`, "
       "`watch`, `request_state`, `success`, `failure` at line 1 column 14"},
      {R"({"type":"suspend","type":"suspend","attempt_id":"a"})", std::nullopt, "duplicate field `type` at line 1 column 24"},
      {R"({"attempt_id":"a"})", std::nullopt, "missing field `type` at line 1 column 18"},
      {"[]", std::nullopt, "missing field `type` at line 1 column 2"},
      {R"({"type":"suspend")", std::nullopt, "EOF while parsing an object at line 1 column 17"},
      {R"({"type":"suspend","attempt_id":"a"} x)", std::nullopt, "trailing characters at line 1 column 37"},
      {R"({"type":"suspend","attempt_id":"a","extra":1})", std::nullopt, "unknown field `extra`, expected `attempt_id`"},
      {R"({"type":"suspend","attempt_id":"a","attempt_id":"a"})", std::nullopt, "duplicate field `attempt_id`"},
      {R"({"type":"progress","attempt_id":"a"})", std::nullopt, "missing field `message`"},
      {R"({"type":"request_state"})", std::nullopt, "missing field `attempt_id`"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":"5"})", std::nullopt,
       "invalid type: string \"5\", expected u64"},
      {R"({"type":"failure","attempt_id":"a"})", std::nullopt, "missing field `reason`"},
      {R"({"type":"failure","attempt_id":"a","reason":"gone"})", std::nullopt,
       "unknown variant `gone`, expected one of `internal_error`, `function_error`, `function_timeout`, "
       "`request_error`, `cancelled`, `out_of_memory`, `agent_lost`, `runtime_lost`, `sandbox_lost`, "
       "`credential_rejected`, `credential_unavailable`, `replay_event_history_mismatch`"},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"","metadata_base64":null,"content_type":"t"}})",
       std::nullopt, "invalid type: null, expected a string"},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":""}})", std::nullopt,
       "missing field `content_type`"},
      {R"({"type":"success","attempt_id":"a","result":{"type":2}})", std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"","content_type":"t","x":1}})",
       std::nullopt, "unknown field `x`, expected one of `output_base64`, `metadata_base64`, `content_type`"},
      {R"({"type":"success","attempt_id":"a","result":"value"})", std::nullopt,
       "invalid type: string \"value\", expected internally tagged enum SdkSuccessResult"},
      {R"({"type":"success","attempt_id":"a","result":{"type":"call_graph"}})", std::nullopt,
       "missing field `output_function_call_id`"},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o","operation":{"operation":"get","key":"k","value_base64":""}})",
       std::nullopt, "unknown field `value_base64`, expected `key`"},
      {R"(["initialized",1])", std::nullopt, "invalid length 1, expected 0 elements in sequence"},
      {R"(["suspend"])", std::nullopt, "invalid length 0, expected struct variant SdkOutput::Suspend with 1 element"},
      {R"(["suspend","a","b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"call_batch","attempt_id":"a","calls":{}})", std::nullopt, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) check(c);
}

TEST(SdkOutput, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  // The message's own object is the first level; 126 more nest inside it.
  const std::string deep_ok = R"({"type":"initialized","x":)" + nested(126) + "}";
  // One object plus 126 inner levels makes 127, the deepest nesting that is accepted; the 128th
  // level is refused.
  EXPECT_TRUE(deserialize_sdk_output(deep_ok));
  // The text before the nested part is 26 characters long, so the 127th inner level opens at
  // column 26 + 127 = 153, the column expected below.
  const std::string too_deep = R"({"type":"initialized","x":)" + nested(127) + "}";
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 153");
  // Also inside a value that a record skips, and in a record read from the
  // answer's text.
  const std::string skipped = R"({"type":"suspend","attempt_id":"a","x":)" + nested(200) + "}";
  // Here the prefix has 39 characters and 39 + 127 = 166, so scanning stops at the same depth
  // although 200 levels follow. The limit is met before the key `x` could be refused as unknown,
  // which is why that error does not appear.
  EXPECT_EQ(error_of(skipped), "recursion limit exceeded at line 1 column 166");
}

// Covers the elements of a call batch on their own, without a message around them. Base64 fields
// are carried over as text and not decoded at this stage, so "d" and "m" are accepted although
// neither is valid base64.
TEST(SdkFunctionCall, RefusesUnknownKeysAndKeepsTextsAsGiven) {
  // Works like OutputCase: when calls holds a value the conversion must succeed, otherwise error
  // is the full text expected.
  struct Case {
    std::string text;
    std::optional<std::vector<SdkFunctionCall>> calls;
    std::string error;
  };
  // Keys are checked in the order they are written, and the first problem is the one reported: a
  // repeated function_name wins over a later `oops`, and an earlier `oops` wins over a repeated
  // function_call_id. Source index 0 is function_run_output and 1 is data. In array form only
  // trailing fields can be dropped, so ["c","f",[]] is complete without its metadata, but
  // ["data","d","t"] is too short because metadata stands in the middle. Key names are
  // case-sensitive, so `Source` counts as a missing `source`.
  const Case cases[] = {
      {R"([{"function_call_id":"c","function_name":"f","inputs":[]}])", std::vector<SdkFunctionCall>{{"c", "f", {}, ""}}, ""},
      {R"([["c","f",[]]])", std::vector<SdkFunctionCall>{{"c", "f", {}, ""}}, ""},
      {R"([{"function_call_id":"","function_name":"","inputs":[{"data_base64":"","content_type":"","source":"data"},)"
       R"({"source":0,"function_call_id":"x"},["data","d","m","t"],["function_run_output","y"]],"call_metadata_base64":"m"}])",
       std::vector<SdkFunctionCall>{{"", "", {SdkDataArgument{"", "", ""}, SdkFunctionRunOutputArgument{"x"},
                                              SdkDataArgument{"d", "m", "t"}, SdkFunctionRunOutputArgument{"y"}}, "m"}},
       ""},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[],"call_metadata_base64":null}])", std::nullopt,
       "invalid type: null, expected a string"},
      {R"([{"function_call_id":"c","function_name":"f","function_name":"f","oops":1}])", std::nullopt,
       "duplicate field `function_name`"},
      {R"([{"oops":1,"function_call_id":"c","function_call_id":"c"}])", std::nullopt,
       "unknown field `oops`, expected one of `function_call_id`, `function_name`, `inputs`, `call_metadata_base64`"},
      {R"([["c","f",[],"",1]])", std::nullopt, "invalid length 5, expected 4 elements in sequence"},
      {R"(["c"])", std::nullopt, "invalid type: string \"c\", expected struct SdkFunctionCall"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"data","data_base64":"d"}]}])", std::nullopt,
       "missing field `content_type`"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"data","data_base64":"d","content_type":"t","function_call_id":"x"}]}])",
       std::nullopt, "unknown field `function_call_id`, expected one of `data_base64`, `metadata_base64`, `content_type`"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"function_run_output","function_call_id":"x","n":1}]}])",
       std::nullopt, "unknown field `n`, expected `function_call_id`"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"datum"}]}])", std::nullopt,
       "unknown variant `datum`, expected `function_run_output` or `data`"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":2}]}])", std::nullopt,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":null}]}])", std::nullopt,
       "invalid type: null, expected variant identifier"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"Source":"data"}]}])", std::nullopt,
       "missing field `source`"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"data","source":"data"}]}])", std::nullopt,
       "duplicate field `source`"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":[["data","d","t"]]}])", std::nullopt,
       "invalid length 2, expected struct variant SdkFunctionArgument::Data with 3 elements"},
      {R"([{"function_call_id":"c","function_name":"f","inputs":["x"]}])", std::nullopt,
       "invalid type: string \"x\", expected internally tagged enum SdkFunctionArgument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text here has to be valid JSON, even in the refused rows, since the errors under test
    // come from the conversion. The tree must keep repeated keys, or the duplicate-field rows
    // could not be refused.
    auto tree = json::parse(c.text);
    ASSERT_TRUE(tree);
    auto r = json::from_value<std::vector<SdkFunctionCall>>(*tree);
    if (c.calls) {
      // This loop runs in the test body itself, so a failed ASSERT ends the whole test and later
      // rows are not tried, unlike with check above.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.calls);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}
