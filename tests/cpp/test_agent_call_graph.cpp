/*
 * Checks the messages that describe calls between functions: arguments, graph updates, call
 * results, failure reasons and request-state operations. The table tests read a row through its
 * parsed value, write the result again and compare that text, or the error, with the expected
 * string; because of this route no error here has a position. Nested types such as operations and
 * failure reasons are reached through the message that contains them. A separate test writes graph
 * updates directly, to cover their place inside a larger object.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent_wire_support.h"
#include "wire/call_graph.h"
#include "wire/call_results.h"
#include "wire/heartbeat.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

// Each row is read from its parsed value and written again.
TEST(FunctionArgument, ReadsBothVariantsAndWritesOnlyWhatDiffersFromTheDefaults) {
  struct Case {
    std::string text, out;
  };
  // The variant may be given by name or by index, 0 for function_run_output and 1 for data. Index
  // 2 is out of range, but -1 and 1.0 are not taken as an index at all and fail on type. A content
  // type is left out only when it equals the default exactly, so the spelling with capitals is
  // kept. Array lengths leave out the tag: an array holding just "data" reports length 0, and one
  // with two values after the tag reports 2.
  const Case cases[] = {
      {R"({"source":"data","data":"aGk="})", R"({"source":"data","data":"aGk="})"},
      {R"({"data":"aGk=","content_type":"application/octet-stream","metadata":"","source":"data"})",
       R"({"source":"data","data":"aGk="})"},
      {R"({"source":"data","data":"","content_type":"Application/Octet-Stream","metadata":"bQ=="})",
       R"({"source":"data","data":"","metadata":"bQ==","content_type":"Application/Octet-Stream"})"},
      {R"({"source":"data","data":"aGk=","function_call_id":"skipped"})", R"({"source":"data","data":"aGk="})"},
      {R"({"source":1,"data":"aGk="})", R"({"source":"data","data":"aGk="})"},
      {R"({"source":0,"function_call_id":"c"})", R"({"source":"function_run_output","function_call_id":"c"})"},
      {R"(["function_run_output","c"])", R"({"source":"function_run_output","function_call_id":"c"})"},
      {R"(["data","aGk=","","text/plain"])", R"({"source":"data","data":"aGk=","content_type":"text/plain"})"},
      {R"({"source":2})", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"source":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"source":1.0})", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"source":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"source":"Data"})", "error: unknown variant `Data`, expected `function_run_output` or `data`"},
      {R"({"data":"aGk="})", "error: missing field `source`"},
      {R"({"source":"data","source":"data","data":""})", "error: duplicate field `source`"},
      {R"({"source":"data","data":"aGk=","data":"aGk="})", "error: duplicate field `data`"},
      {R"({"source":"data","data":"aGk=","metadata":null})", "error: invalid type: null, expected a string"},
      {R"({"source":"data","data":"aGk"})", "error: Invalid padding"},
      {R"({"source":"data","data":"aGl="})", "error: Invalid last symbol 108, offset 2."},
      {R"({"source":"data","data":"a*k="})", "error: Invalid symbol 42, offset 1."},
      {R"({"source":"data","data":"aGk=a"})", "error: Invalid symbol 61, offset 3."},
      {R"({"source":"data"})", "error: missing field `data`"},
      {R"(["data"])", "error: invalid length 0, expected struct variant FunctionArgument::Data with 3 elements"},
      {R"(["function_run_output","c","d"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"([])", "error: missing field `source`"},
      {R"("data")", "error: invalid type: string \"data\", expected internally tagged enum FunctionArgument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma between the template arguments.
    EXPECT_EQ((rewritten<FunctionArgument, true>(c.text)), c.out);
  }
}

TEST(GraphUpdates, CallsAndReductionsReadAndWriteInTableOrder) {
  struct Case {
    std::string text, out;
  };
  // Unlike a data argument, a written call spells out its defaults: call_metadata appears even
  // when empty and parent_function_call_id appears as null. In the long row type 1 selects reduce,
  // so the stray call key with the value 7 is skipped without being judged. When several fields
  // are missing the first in field order is reported: a call with just function_name lacks both
  // its id and its inputs, and the id is named. Null is accepted for the parent id but not for
  // call_metadata.
  const Case cases[] = {
      {R"({"operations":[],"output_function_call_id":"c"})", R"({"operations":[],"output_function_call_id":"c"})"},
      {R"([[],"c"])", R"({"operations":[],"output_function_call_id":"c"})"},
      {R"({"output_function_call_id":"c","operations":[{"type":"function_call","call":{"function_call_id":"c",)"
       R"("inputs":[],"function_name":"f"}}]})",
       R"({"operations":[{"type":"function_call","call":{"function_call_id":"c","inputs":[],"function_name":"f",)"
       R"("call_metadata":"","parent_function_call_id":null}}],"output_function_call_id":"c"})"},
      {R"({"operations":[["function_call",["c",[["data","AA=="]],"f","bQ==","p"]],)"
       R"({"type":1,"operation":["r",[{"source":"function_run_output","function_call_id":"c"}],"g"],"call":7}],)"
       R"("output_function_call_id":"r","x":[]})",
       R"({"operations":[{"type":"function_call","call":{"function_call_id":"c","inputs":[{"source":"data","data":"AA=="}],)"
       R"("function_name":"f","call_metadata":"bQ==","parent_function_call_id":"p"}},{"type":"reduce","operation":)"
       R"({"function_call_id":"r","collection":[{"source":"function_run_output","function_call_id":"c"}],)"
       R"("function_name":"g","call_metadata":""}}],"output_function_call_id":"r"})"},
      {R"({"operations":null,"output_function_call_id":"c"})", "error: invalid type: null, expected a sequence"},
      {R"({"output_function_call_id":"c"})", "error: missing field `operations`"},
      {R"({"operations":[{"type":"reduce","call":{}}],"output_function_call_id":"c"})", "error: missing field `operation`"},
      {R"({"operations":[{"type":"function_call","call":"c"}],"output_function_call_id":"c"})",
       "error: invalid type: string \"c\", expected struct FunctionCall"},
      {R"({"operations":[{"type":"function_call","call":{"function_name":"f"}}],"output_function_call_id":"c"})",
       "error: missing field `function_call_id`"},
      {R"({"operations":[{"type":"function_call","call":{"function_call_id":"c","function_name":"f"}}],"output_function_call_id":"c"})",
       "error: missing field `inputs`"},
      {R"({"operations":[{"type":"function_call","call":{"function_call_id":"c","inputs":{},"function_name":"f"}}],"output_function_call_id":"c"})",
       "error: invalid type: map, expected a sequence"},
      {R"({"operations":[{"type":"function_call","call":["c"]}],"output_function_call_id":"c"})",
       "error: invalid length 1, expected struct FunctionCall with 5 elements"},
      {R"({"operations":[{"type":"function_call","call":["c",[],"f","",null,1]}],"output_function_call_id":"c"})",
       "error: invalid length 6, expected 5 elements in sequence"},
      {R"({"operations":[{"type":"function_call","call":["c",[],"f",null]}],"output_function_call_id":"c"})",
       "error: invalid type: null, expected a string"},
      {R"({"operations":[{"type":"reduce","operation":{"function_call_id":"r","function_name":"g"}}],"output_function_call_id":"c"})",
       "error: missing field `collection`"},
      {R"({"operations":[{"type":2}],"output_function_call_id":"c"})",
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"operations":[{"type":"Reduce"}],"output_function_call_id":"c"})",
       "error: unknown variant `Reduce`, expected `function_call` or `reduce`"},
      {R"({"operations":[5],"output_function_call_id":"c"})",
       "error: invalid type: integer `5`, expected internally tagged enum ComputeOperation"},
      {R"(7)", "error: invalid type: integer `7`, expected struct GraphUpdates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the whole text also pins the member order at each nesting level, which a
    // comparison of parsed objects could miss.
    EXPECT_EQ((rewritten<GraphUpdates, true>(c.text)), c.out);
  }
}

// The member writer adds a comma only after an earlier member.
TEST(GraphUpdates, IsWrittenAsAMemberWithOrWithoutALeadingComma) {
  // Has no operations, so the written list must still appear as an empty array rather than be
  // dropped.
  const GraphUpdates g{{}, "c"};
  std::string first;
  {
    // The writer appends to the string declared outside, and the inner block ends its life before
    // that string is compared.
    json::Writer w(first);
    w.begin_object();
    // As the first member of the object, this key must get no comma before it.
    w.key("updates");
    json::write(w, g);
    w.end_object();
  }
  EXPECT_EQ(first, R"({"updates":{"operations":[],"output_function_call_id":"c"}})");
  // The result type holds the same updates as its single member, so its text must match the one
  // written by hand above.
  EXPECT_EQ(json::to_string(CallGraphResult{g}),
            R"({"updates":{"operations":[],"output_function_call_id":"c"}})");
  // Here the updates follow watcher_id and are followed by timeout_ms, so a comma is needed on
  // both sides. A timeout that is not set is written as null, not left out.
  EXPECT_EQ(json::to_string(event::FunctionCall{"a", 1, 2, "w", g, std::nullopt}),
            R"({"attempt_id":"a","fence_token":1,"history_sequence":2,"watcher_id":"w",)"
            R"("updates":{"operations":[],"output_function_call_id":"c"},"timeout_ms":null})");
}

// Padding and unused bits are checked here as well. A lone Q carries six bits, too few for one
// byte, so its length is refused. In "QR==" two symbols carry 12 bits for one byte, so the last
// four must be zero; R is 17, binary 010001, and fails, while Q is 16, binary 010000, and passes
// in "QQ==".
TEST(FunctionCallResult, ReadsItsThreeOutcomesAndWritesTheirShortForms) {
  struct Case {
    std::string text, out;
  };
  // Outcomes may be named or given by index, with 1 for failure and 2 for timed_out. The output is
  // required even when a blob is present. Null counts as absent for the blob alone; output,
  // metadata and content_type refuse it. An array may stop early once the output is there, because
  // the remaining three fields have defaults. Surplus object keys are skipped, as the timed_out
  // row shows with an output of 5, but a surplus array element is a length error.
  const Case cases[] = {
      {R"({"outcome":"timed_out","output":5,"reason":[]})", R"({"outcome":"timed_out"})"},
      {R"({"outcome":2})", R"({"outcome":"timed_out"})"},
      {R"({"outcome":"success","output":"aGk="})", R"({"outcome":"success","output":"aGk="})"},
      {R"({"outcome":"success","output":"","blob":{"uri":"u","size_bytes":2,"sha256":"s"},"metadata":"bQ==",)"
       R"("content_type":"application/octet-stream"})",
       R"({"outcome":"success","output":"","blob":{"uri":"u","size_bytes":2,"sha256":"s"},"metadata":"bQ=="})"},
      {R"({"outcome":"success","output":"","blob":null,"content_type":"application/OCTET-stream"})",
       R"({"outcome":"success","output":"","content_type":"application/OCTET-stream"})"},
      {R"(["success","QQ=="])", R"({"outcome":"success","output":"QQ=="})"},
      {R"({"outcome":1,"reason":"cancelled","message":"skipped"})", R"({"outcome":"failure","reason":"cancelled"})"},
      {R"({"outcome":"failure","reason":{"out_of_memory":null}})", R"({"outcome":"failure","reason":"out_of_memory"})"},
      {R"({"outcome":"failure","reason":{"agent_lost":{}}})", R"({"outcome":"failure","reason":"agent_lost"})"},
      {R"({"outcome":"success","blob":{"uri":"u","size_bytes":2,"sha256":"s"}})", "error: missing field `output`"},
      {R"({"outcome":"success","output":"QQ"})", "error: Invalid padding"},
      {R"({"outcome":"success","output":"QR=="})", "error: Invalid last symbol 82, offset 1."},
      {R"({"outcome":"success","output":"Q"})", "error: Invalid input length: 1"},
      {R"({"outcome":"success","output":"","metadata":null})", "error: invalid type: null, expected a string"},
      {R"({"outcome":"success","output":null})", "error: invalid type: null, expected a string"},
      {R"({"outcome":"success","output":"","content_type":null})", "error: invalid type: null, expected a string"},
      {R"({"outcome":"success","output":"","blob":[]})",
       "error: invalid length 0, expected struct BlobReference with 3 elements"},
      {R"({"outcome":"failure"})", "error: missing field `reason`"},
      {R"({"outcome":3})", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"outcome":"Success"})", "error: unknown variant `Success`, expected one of `success`, `failure`, `timed_out`"},
      {R"(["timed_out",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"(["success"])", "error: invalid length 0, expected struct variant FunctionCallResult::Success with 4 elements"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum FunctionCallResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ((rewritten<FunctionCallResult, true>(c.text)), c.out);
  }
}

// The reason is read as part of a failed call result, so these rows also cover how its errors pass
// out through the enclosing message unchanged.
TEST(FunctionFailureReason, ReadsTheStringAndSingleKeyForms) {
  struct Case {
    std::string text, out;
  };
  // A reason is either a plain name or an object with exactly one key; no keys and two keys give
  // the same error. The name is judged before its value: "Cancelled" with the value 1 reports the
  // unknown name, while "cancelled" with 1 reports the value. Unlike the outcome, a reason cannot
  // be given as an index, so 4 is refused as a wrong type.
  const Case cases[] = {
      {R"({"outcome":"failure","reason":"replay_event_history_mismatch"})",
       R"({"outcome":"failure","reason":"replay_event_history_mismatch"})"},
      {R"({"outcome":"failure","reason":{"cancelled":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"outcome":"failure","reason":{"cancelled":[]}})", "error: invalid type: sequence, expected unit"},
      {R"({"outcome":"failure","reason":{"Cancelled":1}})",
       "error: unknown variant `Cancelled`, expected one of `internal_error`, `function_error`, `function_timeout`, "
       "`request_error`, `cancelled`, `out_of_memory`, `agent_lost`, `runtime_lost`, `sandbox_lost`, "
       "`credential_rejected`, `credential_unavailable`, `replay_event_history_mismatch`"},
      {R"({"outcome":"failure","reason":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"outcome":"failure","reason":{"cancelled":null,"agent_lost":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"outcome":"failure","reason":4})", "error: invalid type: integer `4`, expected string or map"},
      {R"({"outcome":"failure","reason":null})", "error: invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ((rewritten<FunctionCallResult, true>(c.text)), c.out);
  }
  // Walks the name table, so a name added there is covered without a new row. The enumerators must
  // be numbered from 0 in the same order as the names, because the index is cast straight to the
  // enum.
  for (std::size_t i = 0; i < kFailureReasonNames.size(); ++i) {
    const auto reason = static_cast<FunctionFailureReason>(i);
    const std::string text = R"({"outcome":"failure","reason":")" + std::string(kFailureReasonNames[i]) + R"("})";
    // Reading a name and writing it again must give the same text, which shows that the reader
    // knows the name and the writer gives it back.
    EXPECT_EQ((rewritten<FunctionCallResult, true>(text)), text);
    // Starts from the enum value instead of from text, tying number i to name i on the writing
    // side.
    EXPECT_EQ(json::to_string(CallFailed{reason}), R"({"reason":")" + std::string(kFailureReasonNames[i]) + R"("})");
  }
}

TEST(RequestStateOperation, RefusesKeysItsKindDoesNotName) {
  struct Case {
    std::string text, out;
  };
  // Unknown keys are errors here, where the other tagged messages in these tests skip them. The
  // permitted set depends on the operation: value_base64 is fine for set but refused for get, and
  // the message lists just the keys of the chosen kind. The value is carried as plain text and not
  // decoded, so "not checked here" comes back unchanged. When set lacks both fields, key is the
  // one reported.
  const Case cases[] = {
      {R"({"operation":"get","key":""})", R"({"operation":"get","key":""})"},
      {R"({"key":"k","value_base64":"djE=","operation":"set"})", R"({"operation":"set","key":"k","value_base64":"djE="})"},
      {R"(["set","k","not checked here"])", R"({"operation":"set","key":"k","value_base64":"not checked here"})"},
      {R"({"operation":"get","key":"k","value_base64":"djE="})",
       "error: unknown field `value_base64`, expected `key`"},
      {R"({"operation":"set","key":"k","other":1})", "error: unknown field `other`, expected `key` or `value_base64`"},
      {R"({"operation":"set","key":"k"})", "error: missing field `value_base64`"},
      {R"({"operation":"set"})", "error: missing field `key`"},
      {R"({"operation":"set","key":"k","key":"k","value_base64":""})", "error: duplicate field `key`"},
      {R"({"operation":2,"key":"k"})", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"operation":"Get","key":"k"})", "error: unknown variant `Get`, expected `get` or `set`"},
      {R"(["get","k","v"])", "error: invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ((rewritten<RequestStateOperation, true>(c.text)), c.out);
  }
}

TEST(RequestStateOperationResult, NoValueIsNotAnEmptyValue) {
  struct Case {
    std::string text, out;
  };
  // A get without a value, with null, or given as an array of its tag alone reads as no value and
  // is written as an explicit null; an empty string stays a string, so the two can be told apart.
  // The value is decoded here, so "YR==" fails on its unused bits. A set result has no fields: a
  // value key in an object is dropped, but an element after the tag in an array is refused.
  const Case cases[] = {
      {R"({"type":"get"})", R"({"type":"get","value":null})"},
      {R"({"type":"get","value":null})", R"({"type":"get","value":null})"},
      {R"({"type":"get","value":""})", R"({"type":"get","value":""})"},
      {R"(["get"])", R"({"type":"get","value":null})"},
      {R"([0,"YQ=="])", R"({"type":"get","value":"YQ=="})"},
      {R"({"type":"set","value":"YQ=="})", R"({"type":"set"})"},
      {R"({"type":1})", R"({"type":"set"})"},
      {R"(["get",null,1])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["set",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"get","value":"YR=="})", "error: Invalid last symbol 82, offset 1."},
      {R"({"type":"get","value":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"type":2})", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ((rewritten<RequestStateOperationResult, true>(c.text)), c.out);
  }
}
