/*
 * Pins the JSON of an agent heartbeat, byte for byte on the way out and down to the error column
 * on the way in. Events and request bodies are encoded and compared with literal text, sharing one
 * call graph and its expected JSON. Rejections, function-call results and request-state results
 * are read from text instead, through tables whose rows give either the expected value or the
 * exact refusal. No network or agent state takes part, so a failing row points at the encoder or
 * the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_wire_support.h"
#include "wire/heartbeat.h"
#include "wire/platform_results.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

namespace {
// One call c1 of function f with two inputs, inline bytes and the output of c0, and c1 as the
// graph's output. It must stay in step with `kGraphText`, which spells out the same graph.
const GraphUpdates kGraph{
    {FunctionCallOperation{FunctionCall{"c1",
                                        {DataArgument{Bytes{"hi"}, Bytes{}, "application/octet-stream"},
                                         FunctionRunOutputArgument{"c0"}},
                                        "f",
                                        Bytes{},
                                        std::nullopt}}},
    "c1"};
// The inline bytes `hi` appear in base64 as `aGk=`, and the absent parent is written as null
// rather than left out. The argument's content type has no key in this text, although `kGraph`
// sets it.
constexpr char kGraphText[] =
    R"({"operations":[{"type":"function_call","call":{"function_call_id":"c1","inputs":[{"source":"data","data":"aGk="},)"
    R"({"source":"function_run_output","function_call_id":"c0"}],"function_name":"f","call_metadata":"",)"
    R"("parent_function_call_id":null}}],"output_function_call_id":"c1"})";
// The largest 64-bit unsigned value, 2^64 - 1. A double cannot hold it exactly, so a number that
// passed through floating point on its way in or out would come back changed.
constexpr std::uint64_t kMax = 18446744073709551615u;
}  // namespace

// Key order is part of the check because whole strings are compared; a reordered but equivalent
// object fails.
TEST(AgentEvent, EachKindIsWrittenWithItsKeysInOrder) {
  struct Case {
    AgentEvent event;
    std::string text;
  };
  const std::string graph = kGraphText;
  const Case cases[] = {
      {{3, event::Progress{"a", 7, "m"}},
       R"({"sequence":3,"type":"progress","attempt_id":"a","fence_token":7,"message":"m"})"},
      {{kMax, event::Progress{"a\"\n\x01", kMax, ""}},
       R"({"sequence":18446744073709551615,"type":"progress","attempt_id":"a\"\n\u0001",)"
       R"("fence_token":18446744073709551615,"message":""})"},
      {{1, event::Result{AttemptSucceeded{"a", 2, ValueResult{"b3V0", "", "text/plain"}}}},
       R"({"sequence":1,"type":"result","result":{"outcome":"success","attempt_id":"a","fence_token":2,)"
       R"("result":{"type":"value","output_base64":"b3V0","metadata_base64":"","content_type":"text/plain"}}})"},
      {{1, event::Result{AttemptSucceeded{"a", 2, UploadedValueResult{"w", "bQ==", "x/y"}}}},
       R"({"sequence":1,"type":"result","result":{"outcome":"success","attempt_id":"a","fence_token":2,)"
       R"("result":{"type":"uploaded_value","write_id":"w","metadata_base64":"bQ==","content_type":"x/y"}}})"},
      {{1, event::Result{AttemptSucceeded{"a", 2, CallGraphResult{kGraph}}}},
       R"({"sequence":1,"type":"result","result":{"outcome":"success","attempt_id":"a","fence_token":2,)"
       R"("result":{"type":"call_graph","updates":)" + graph + "}}}"},
      {{1, event::Result{AttemptFailed{"a", 2, FunctionFailureReason::FunctionTimeout, std::nullopt}}},
       R"({"sequence":1,"type":"result","result":{"outcome":"failure","attempt_id":"a","fence_token":2,)"
       R"("reason":"function_timeout","message":null}})"},
      {{1, event::Result{AttemptFailed{"a", 2, FunctionFailureReason::InternalError, ""}}},
       R"({"sequence":1,"type":"result","result":{"outcome":"failure","attempt_id":"a","fence_token":2,)"
       R"("reason":"internal_error","message":""}})"},
      {{4, event::FunctionCall{"a", 2, kMax, "w", kGraph, std::nullopt}},
       R"({"sequence":4,"type":"function_call","attempt_id":"a","fence_token":2,"history_sequence":18446744073709551615,)"
       R"("watcher_id":"w","updates":)" + graph + R"(,"timeout_ms":null})"},
      {{4, event::FunctionCall{"a", 2, 0, "w", GraphUpdates{{}, "c"}, 0}},
       R"({"sequence":4,"type":"function_call","attempt_id":"a","fence_token":2,"history_sequence":0,)"
       R"("watcher_id":"w","updates":{"operations":[],"output_function_call_id":"c"},"timeout_ms":0})"},
      {{5, event::FunctionCallResultAck{"a", 2, "w"}},
       R"({"sequence":5,"type":"function_call_result_ack","attempt_id":"a","fence_token":2,"watcher_id":"w"})"},
      {{6, event::RequestState{"a", 2, 9, "op", StateGet{"k"}}},
       R"({"sequence":6,"type":"request_state","attempt_id":"a","fence_token":2,"history_sequence":9,)"
       R"("operation_id":"op","operation":"get","key":"k"})"},
      {{6, event::RequestState{"a", 2, 9, "op", StateSet{"k", "djE="}}},
       R"({"sequence":6,"type":"request_state","attempt_id":"a","fence_token":2,"history_sequence":9,)"
       R"("operation_id":"op","operation":"set","key":"k","value_base64":"djE="})"},
      {{7, event::RequestStateResultAck{"a", 2, "op"}},
       R"({"sequence":7,"type":"request_state_result_ack","attempt_id":"a","fence_token":2,"operation_id":"op"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_agent_event(c.event), c.text);
  }
  // The encoded event is exactly its JSON text: 79 bytes for the first row, with no trailing
  // newline or padding that would upset a size computed from it.
  EXPECT_EQ(encode_agent_event(cases[0].event).size(), 79u);
}

// The batch is sized from the events written alone: inside the body each
// event must be those same bytes, one comma apart.
TEST(AgentHeartbeatRequest, BodyIsTheEmptyBodyWithTheEventsAlone) {
  // 4294967295 is 2^32 - 1, the largest 32-bit slot count. Both lists are written as empty arrays,
  // not left out.
  const AgentHeartbeatRequest empty{"inc", 4294967295u, {}, {}};
  const std::string empty_text = serialize_agent_heartbeat_request(empty);
  EXPECT_EQ(empty_text, R"({"incarnation":"inc","available_slots":4294967295,"active_attempts":[],"events":[]})");

  AgentHeartbeatRequest full = empty;
  full.active_attempts = {{"a", 1}, {"b", kMax}};
  full.events = {{1, event::Progress{"a", 1, "m"}}, {2, event::FunctionCallResultAck{"a", 1, "w"}}};
  const std::string attempts = R"([{"attempt_id":"a","fence_token":1},{"attempt_id":"b","fence_token":18446744073709551615}])";
  // The expected body is assembled from separate `encode_agent_event` calls, so any difference
  // between an event encoded alone and the same event inside the body shows up here.
  EXPECT_EQ(serialize_agent_heartbeat_request(full),
            R"({"incarnation":"inc","available_slots":4294967295,"active_attempts":)" + attempts +
                R"(,"events":[)" + encode_agent_event(full.events[0]) + "," + encode_agent_event(full.events[1]) +
                "]}");
  // Serializing the same request twice must give the same bytes.
  EXPECT_EQ(serialize_agent_heartbeat_request(full), serialize_agent_heartbeat_request(full));
}

// Lists of rejections are accepted in two shapes, an object with named keys or an array in field
// order, so `[4,"dup"]` reads as sequence 4 with reason `dup`. Unknown keys such as `hint` are
// skipped with their whole nested value.
TEST(AgentEventRejection, ReadsFromTheAnswerText) {
  struct Case {
    std::string text;
    std::optional<std::vector<AgentEventRejection>> list;
    std::string error;
  };
  // Columns count from 1. In `[{"reason":"r"}]` the missing field is reported at column 15, the
  // object's closing brace. A repeated key is reported at the end of its second name, column 36,
  // before its value is read. A refused null is placed one column past the word: it fills columns
  // 14 to 17 in the `sequence` row and the error says 18.
  const Case cases[] = {
      {"[]", std::vector<AgentEventRejection>{}, ""},
      {R"([{"sequence":3,"reason":"stale fence","hint":{"a":[1]}},[4,"dup"]])", std::vector<AgentEventRejection>{{3, "stale fence"}, {4, "dup"}}, ""},
      {R"([{"reason":"r"}])", std::nullopt, "missing field `sequence` at line 1 column 15"},
      {R"([{}])", std::nullopt, "missing field `sequence` at line 1 column 3"},
      {R"([{"sequence":1,"reason":"r","reason":"r"}])", std::nullopt, "duplicate field `reason` at line 1 column 36"},
      {R"([{"sequence":1,"reason":null}])", std::nullopt, "invalid type: null, expected a string at line 1 column 29"},
      {R"([{"sequence":null,"reason":"r"}])", std::nullopt, "invalid type: null, expected u64 at line 1 column 18"},
      {R"([[1]])", std::nullopt, "invalid length 1, expected struct AgentEventRejection with 2 elements at line 1 column 4"},
      {R"([[1,"r",2]])", std::nullopt, "trailing characters at line 1 column 9"},
      {R"([1])", std::nullopt, "invalid type: integer `1`, expected struct AgentEventRejection at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read<std::vector<AgentEventRejection>>(c.text, c.list, c.error);
  }
}

TEST(AgentFunctionCallResult, RecordKeysComeFirstThenThePayload) {
  // These keys take 49 characters, so behind an opening brace they end at column 50.
  // `,"outcome":"failure"` adds 20 more, which puts the closing brace, and the error about the
  // missing `reason`, at column 71. Changing this string shifts the expected columns of the rows
  // built on it.
  const std::string head = R"("watcher_id":"w","attempt_id":"a","fence_token":5)";
  struct Case {
    std::string text;
    std::optional<AgentFunctionCallResult> result;
    std::string error;
  };
  // The outcome may be a name or an index: 0 reads as success and 2 as timed_out, while 3 is out
  // of range. It decides which payload keys count, so a timed_out result passes even with the
  // number 7 as `reason`. For success, `blob` and `read` may be null or absent alike, but a null
  // `metadata_base64` is refused, and an absent content type becomes `application/octet-stream`.
  // Nested records such as `blob` may come as arrays; the outer record may not.
  const Case cases[] = {
      {"{" + head + R"(,"outcome":"timed_out","output_base64":"x","reason":7})", AgentFunctionCallResult{"w", "a", 5, LiveCallTimedOut{}}, ""},
      {"{" + head + R"(,"outcome":"success"})",
       AgentFunctionCallResult{"w", "a", 5, LiveCallSucceeded{"", std::nullopt, std::nullopt, "", "application/octet-stream"}}, ""},
      {R"({"outcome":"success","blob":null,"read":null,"output_base64":"aGk=","metadata_base64":"bQ==",)"
       R"("content_type":"t/x","fence_token":18446744073709551615,"attempt_id":"a","watcher_id":"w"})",
       AgentFunctionCallResult{"w", "a", kMax, LiveCallSucceeded{"aGk=", std::nullopt, std::nullopt, "bQ==", "t/x"}}, ""},
      {"{" + head + R"(,"outcome":0,"blob":["u",2,"s"],"read":{"url":"u","method":"GET","expires_at_ms":1}})",
       AgentFunctionCallResult{"w", "a", 5, LiveCallSucceeded{"", BlobReference{"u", 2, "s"}, AgentReadPlan{"u", "GET", {}, 1}, "", "application/octet-stream"}}, ""},
      {"{" + head + R"(,"outcome":"failure","reason":{"cancelled":null}})", AgentFunctionCallResult{"w", "a", 5, LiveCallFailed{FunctionFailureReason::Cancelled}}, ""},
      {"{" + head + R"(,"outcome":2})", AgentFunctionCallResult{"w", "a", 5, LiveCallTimedOut{}}, ""},
      // refusals: the record's keys with their places, the payload's at the closing brace
      {R"({"outcome":"success"})", std::nullopt, "missing field `watcher_id` at line 1 column 21"},
      {R"({"watcher_id":"w","fence_token":1,"fence_token":1,"attempt_id":"a","outcome":"x"})", std::nullopt,
       "duplicate field `fence_token` at line 1 column 47"},
      {"{" + head + "}", std::nullopt, "missing field `outcome` at line 1 column 51"},
      {"{" + head + R"(,"outcome":"success","outcome":"success"})", std::nullopt, "duplicate field `outcome` at line 1 column 91"},
      {"{" + head + R"(,"outcome":"success","metadata_base64":null})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 94"},
      {"{" + head + R"(,"outcome":"failure"})", std::nullopt, "missing field `reason` at line 1 column 71"},
      {"{" + head + R"(,"outcome":3})", std::nullopt,
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 63"},
      {"{" + head + R"(,"outcome":-1})", std::nullopt, "invalid type: integer `-1`, expected variant identifier at line 1 column 64"},
      {"{" + head + R"(,"outcome":"Success"})", std::nullopt,
       "unknown variant `Success`, expected one of `success`, `failure`, `timed_out` at line 1 column 71"},
      {"{" + head + R"(,"outcome":"success","blob":{"uri":"u"}})", std::nullopt, "missing field `size_bytes` at line 1 column 90"},
      {R"({"watcher_id":"w","attempt_id":"a","fence_token":-1,"outcome":"timed_out"})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {R"({"watcher_id":"w","attempt_id":"a","fence_token":1.5,"outcome":"timed_out"})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 52"},
      {R"(["w","a",1])", std::nullopt, "invalid type: sequence, expected struct AgentFunctionCallResult at line 1 column 1"},
      {"{" + head + R"(,"outcome":"success")", std::nullopt, "EOF while parsing an object at line 1 column 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read<AgentFunctionCallResult>(c.text, c.result, c.error);
  }
  // The heartbeat answer carries these results as a list, so the list reader is checked too: an
  // object in its place is refused at its first character.
  EXPECT_EQ(read_error<std::vector<AgentFunctionCallResult>>("{}"), "invalid type: map, expected a sequence at line 1 column 1");
  auto none = json::read<std::vector<AgentFunctionCallResult>>(" [ ] ");
  // Stops the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// For a get, an absent or null `value_base64` means the key has no value, while a present string
// is kept even when it is empty. A set carries no value back, so its `value_base64` is ignored.
TEST(AgentRequestStateResult, GetKeepsNoValueApartFromAnEmptyOne) {
  // 51 characters, so with both braces the object is 53 long and the missing `result` is reported
  // at column 53, the closing brace.
  const std::string head = R"("operation_id":"o","attempt_id":"a","fence_token":5)";
  struct Case {
    std::string text;
    std::optional<AgentRequestStateResult> result;
    std::string error;
  };
  // As with outcomes, `result` may be a name or an index: 1 reads as set, and 2 is refused because
  // only 0 and 1 exist. One row puts the payload ahead of the record's own keys, which must read
  // the same as the usual order.
  const Case cases[] = {
      {"{" + head + R"(,"result":"get"})", AgentRequestStateResult{"o", "a", 5, LiveStateGet{std::nullopt}}, ""},
      {"{" + head + R"(,"result":"get","value_base64":null})", AgentRequestStateResult{"o", "a", 5, LiveStateGet{std::nullopt}}, ""},
      {"{" + head + R"(,"result":"get","value_base64":""})", AgentRequestStateResult{"o", "a", 5, LiveStateGet{""}}, ""},
      {R"({"result":"set","value_base64":"x",)" + head + "}", AgentRequestStateResult{"o", "a", 5, LiveStateSet{}}, ""},
      {"{" + head + R"(,"result":1})", AgentRequestStateResult{"o", "a", 5, LiveStateSet{}}, ""},
      {"{" + head + R"(,"result":2})", std::nullopt, "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 64"},
      {"{" + head + R"(,"result":"get","value_base64":5})", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 85"},
      {"{" + head + "}", std::nullopt, "missing field `result` at line 1 column 53"},
      {R"({"attempt_id":"a","fence_token":5,"result":"get"})", std::nullopt, "missing field `operation_id` at line 1 column 49"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct AgentRequestStateResult at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_read<AgentRequestStateResult>(c.text, c.result, c.error);
  }
}
