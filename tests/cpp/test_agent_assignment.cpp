/*
 * Checks the JSON form of agent assignments and of the records inside them against exact texts. A
 * text is read into a record and written out again, or is refused with an expected message and
 * position. The tests at the end go the other way: they build records in code, write them, and
 * require an equal record back. Expected outputs depend on the writer's key order, and many
 * expected columns on the exact length of the input, so a change to a shared text such as
 * kRequired moves the columns of the refusals built on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_wire_support.h"
#include "wire/assignment.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

namespace {

// The 13 required keys, in table order.
const std::string kRequired =
    R"("attempt_id":"at","fence_token":7,"function_run_id":"run","request_id":"req",)"
    R"("namespace":"ns","application":"app","application_version":"v1","function":"f",)"
    R"("timeout_ms":1000,"initialization_timeout_ms":500,"inputs":[],"call_metadata_base64":"",)"
    R"("application_code_sha256":"abc")";

// The caller's extra text has to bring its own leading comma, because kRequired ends without one;
// with("") is therefore a valid minimal assignment and with(",") one with a trailing comma. Extra
// keys land behind the required ones, so an optional key that belongs earlier in the table shows
// up moved in the written text.
std::string with(const std::string& extra) { return "{" + kRequired + extra + "}"; }

}  // namespace

TEST(AgentAssignment, OnlyTheRequiredKeysGiveExactlyTheseKeysBack) {
  auto a = json::read<AgentAssignment>("{" + kRequired + "}");
  // Stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(a) << a.error().text();
  // A left-out key reads as an empty text, an empty list or no value, depending on its field. For
  // project_id this means that a left-out key and an empty text look the same once read.
  EXPECT_EQ(a->project_id, "");
  EXPECT_TRUE(a->request_headers.empty());
  EXPECT_EQ(a->application_code_base64, "");
  EXPECT_FALSE(a->application_code_blob);
  EXPECT_FALSE(a->application_code_read);
  EXPECT_TRUE(a->execution_history.empty());
  EXPECT_TRUE(a->secret_references.empty());
  EXPECT_EQ(a->credential_transport_identity, "");
  EXPECT_FALSE(a->credential_grant);
  EXPECT_TRUE(a->resolved_environment.empty());
  // The text starts out non-empty to show that the writer appends to its argument: the bracket has
  // to survive in front of the record.
  std::string out = "[";
  serialize_agent_assignment(out, *a);
  EXPECT_EQ(out, "[{" + kRequired + "}");
}

// Each row: the text read, then what the writer gives for it.
TEST(AgentAssignment, WriterLeavesOutEmptyKeysAndKeepsTableOrder) {
  struct Case {
    std::string text, out;
  };
  // An empty text or a null for an optional key disappears on writing, just as if the key had been
  // left out. A header given as the pair ["b","2"] comes back as an object with name and value. In
  // the last row the input has credential_transport_identity before the code keys, and the output
  // has it after application_code_sha256, so the order comes from the table and not from the text.
  const Case cases[] = {
      // keys in another order read the same
      {R"({"application_code_sha256":"abc","call_metadata_base64":"","inputs":[],"initialization_timeout_ms":500,)"
       R"("timeout_ms":1000,"function":"f","application_version":"v1","application":"app","namespace":"ns",)"
       R"("request_id":"req","function_run_id":"run","fence_token":7,"attempt_id":"at"})",
       with("")},
      {with(R"(,"project_id":"")"), with("")},
      {with(R"(,"application_code_blob":null,"application_code_read":null,"credential_grant":null)"), with("")},
      {with(R"(,"project_id":"p","request_headers":[{"name":"a","value":"1"},["b","2"]])"),
       R"({"attempt_id":"at","fence_token":7,"function_run_id":"run","request_id":"req","project_id":"p",)"
       R"("namespace":"ns","application":"app","application_version":"v1","function":"f","timeout_ms":1000,)"
       R"("initialization_timeout_ms":500,"inputs":[],"request_headers":[{"name":"a","value":"1"},)"
       R"({"name":"b","value":"2"}],"call_metadata_base64":"","application_code_sha256":"abc"})"},
      // unknown keys are skipped, whatever their values
      {with(R"(,"later":{"deep":[1,{"x":null}]},"z":[[]])"), with("")},
      {with(R"(,"credential_transport_identity":"function-agent-p256:k","application_code_base64":"AA==",)"
            R"("application_code_blob":{"uri":"u","size_bytes":1,"sha256":"s"},)"
            R"("application_code_read":{"url":"file:///c","method":"GET","expires_at_ms":2})"),
       R"({"attempt_id":"at","fence_token":7,"function_run_id":"run","request_id":"req","namespace":"ns",)"
       R"("application":"app","application_version":"v1","function":"f","timeout_ms":1000,)"
       R"("initialization_timeout_ms":500,"inputs":[],"call_metadata_base64":"","application_code_base64":"AA==",)"
       R"("application_code_blob":{"uri":"u","size_bytes":1,"sha256":"s"},)"
       R"("application_code_read":{"url":"file:///c","method":"GET","expires_at_ms":2},)"
       R"("application_code_sha256":"abc","credential_transport_identity":"function-agent-p256:k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<AgentAssignment>(c.text), c.out);
  }
}

TEST(AgentAssignment, RefusalsNameTheKeyAndThePlace) {
  // Without inputs the text is 260 characters long: 275 for kRequired, less 12 for the inputs key,
  // less 5 for the two shortened timeouts, plus 2 braces. The expected column is thus that of the
  // closing brace, where the reader first knows that the key is missing.
  const std::string no_inputs =
      R"({"attempt_id":"at","fence_token":7,"function_run_id":"run","request_id":"req","namespace":"ns",)"
      R"("application":"app","application_version":"v1","function":"f","timeout_ms":1,)"
      R"("initialization_timeout_ms":1,"call_metadata_base64":"","application_code_sha256":"abc"})";
  // A missing key is reported at the end of its object, a duplicate at once at the end of the
  // second key: column 30 is the closing quote of the second attempt_id, before the other missing
  // keys matter. 18446744073709551616 is one more than a u64 holds, so it is refused as a floating
  // point number, while -1 is still named as an integer. In the positional rows the invalid length
  // is the zero-based place of the first required value that is absent: request_headers at 12 may
  // be absent, call_metadata_base64 at 13 may not.
  const ErrorCase cases[] = {
      {"{}", "missing field `attempt_id` at line 1 column 2"},
      {no_inputs, "missing field `inputs` at line 1 column 260"},
      {with(R"(,"project_id":null)"), "invalid type: null, expected a string at line 1 column 295"},
      {R"({"attempt_id":"a","attempt_id":"a"})", "duplicate field `attempt_id` at line 1 column 30"},
      {R"({"fence_token":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
      {R"({"fence_token":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"fence_token":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"fence_token":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 19"},
      {R"({"inputs":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"inputs":["x"]})", "invalid type: string \"x\", expected struct AgentInput at line 1 column 15"},
      {R"({"request_headers":[{"value":"v"}]})", "missing field `name` at line 1 column 33"},
      {R"({"request_headers":[7]})", "invalid type: integer `7`, expected struct RequestHeader at line 1 column 22"},
      {R"({"request_headers":[["n"]]})",
       "invalid length 1, expected struct RequestHeader with 2 elements at line 1 column 25"},
      {R"({"request_headers":[["n","v","w"]]})", "trailing characters at line 1 column 30"},
      {R"({"credential_grant":{"grant_id":"nope","bearer_token":"t","expires_at_ms":1}})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4 at line 1 column 38"},
      {R"("at")", "invalid type: string \"at\", expected struct AgentAssignment at line 1 column 4"},
      // Twelve values: request_headers may be left out, call_metadata_base64 may not.
      {R"(["at",7,"run","req","p","ns","app","v1","f",1,2,[]])",
       "invalid length 13, expected struct AgentAssignment with 23 elements at line 1 column 51"},
      {with(","), "trailing comma at line 1 column 278"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<AgentAssignment>(c.text), c.error);
  }
  // In a list, a string element is refused with the record's description.
  EXPECT_EQ(read_error<std::vector<AgentAssignment>>(R"([ "x" ])"),
            "invalid type: string \"x\", expected struct AgentAssignment at line 1 column 6");
  // An empty list has no element to refuse, and an empty error text stands for a read that
  // succeeded.
  EXPECT_EQ(read_error<std::vector<AgentAssignment>>("[]"), "");
}

TEST(AgentAssignment, PositionalFormTakesTrailingOptionalsOut) {
  // Gives 18 of the 23 values and ends at application_code_sha256, the last required one. The five
  // behind it are optional and may be dropped from the end, but optional values before it need a
  // placeholder (an empty text, an empty list or null) because a value's place decides its field.
  const std::string positional =
      R"(["at",7,"run","req","","ns","app","v1","f",1000,500,[],[],"","",null,null,"abc"])";
  EXPECT_EQ(rewritten<AgentAssignment>(positional),
            R"({"attempt_id":"at","fence_token":7,"function_run_id":"run","request_id":"req","namespace":"ns",)"
            R"("application":"app","application_version":"v1","function":"f","timeout_ms":1000,)"
            R"("initialization_timeout_ms":500,"inputs":[],"call_metadata_base64":"","application_code_sha256":"abc"})");
}

TEST(AgentInput, DefaultsAndTheKeysItWritesAlways) {
  struct Case {
    std::string text, out;
  };
  // The writer gives metadata_base64 and content_type even when the text had neither, and the
  // other keys only when they hold something. The function_call_id of the second row is no key of
  // this record, so it is skipped like an unknown one. Null is taken for the optional keys but
  // refused for the two that are written regardless. In the row with two blobs the first one
  // already fails on its missing uri, so the duplicate is not reached.
  const Case cases[] = {
      {"{}", R"({"metadata_base64":"","content_type":"application/octet-stream"})"},
      {R"({"function_call_id":"c"})", R"({"metadata_base64":"","content_type":"application/octet-stream"})"},
      {R"({"source_function_call_id":null,"data_base64":"","blob":null,"read":null})",
       R"({"metadata_base64":"","content_type":"application/octet-stream"})"},
      {R"({"data_base64":"aGk=","blob":{"uri":"u","size_bytes":2,"sha256":"s"},"content_type":"text/plain"})",
       R"({"data_base64":"aGk=","blob":{"uri":"u","size_bytes":2,"sha256":"s"},"metadata_base64":"",)"
       R"("content_type":"text/plain"})"},
      {R"({"source_function_call_id":"c","metadata_base64":"bQ=="})",
       R"({"source_function_call_id":"c","metadata_base64":"bQ==","content_type":"application/octet-stream"})"},
      // base64 texts are carried as given, not checked
      {R"(["c","not base64!"])",
       R"({"source_function_call_id":"c","data_base64":"not base64!","metadata_base64":"",)"
       R"("content_type":"application/octet-stream"})"},
      {R"({"content_type":null})", "error: invalid type: null, expected a string at line 1 column 21"},
      {R"({"metadata_base64":null})", "error: invalid type: null, expected a string at line 1 column 24"},
      {R"({"read":{"url":"u"}})", "error: missing field `method` at line 1 column 19"},
      {R"({"blob":{},"blob":{}})", "error: missing field `uri` at line 1 column 10"},
      {R"({"data_base64":"","data_base64":""})", "error: duplicate field `data_base64` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<AgentInput>(c.text), c.out);
  }
}

TEST(ExecutionHistory, EntriesReadInBothFormsAndWriteTheirKeysInOrder) {
  // This is the writer's own form of the command: timeout_ms is written as null when there is
  // none, unlike the entry's result, which is left out.
  const std::string fc_cmd =
      R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"c"},"timeout_ms":null})";
  const std::string rs_cmd = R"({"type":"request_state","operation":{"operation":"get","key":"k"}})";
  struct Case {
    std::string text, out;
  };
  // The second row has updates ahead of type, so a command's values must be kept until its type
  // says how to read them. The third row takes the largest u64 as a sequence without loss. In the
  // last row the result's content type is the default and drops out of the written text, whereas
  // an AgentInput keeps writing it.
  const Case cases[] = {
      {R"({"sequence":0,"command":)" + fc_cmd + R"(,"created_at_ms":1,"updated_at_ms":2})",
       R"({"sequence":0,"command":)" + fc_cmd + R"(,"created_at_ms":1,"updated_at_ms":2})"},
      {R"({"sequence":0,"command":{"updates":{"operations":[],"output_function_call_id":"c"},"type":"function_call"},)"
       R"("result":null,"created_at_ms":1,"updated_at_ms":2,"other":{"x":[[]]}})",
       R"({"sequence":0,"command":)" + fc_cmd + R"(,"created_at_ms":1,"updated_at_ms":2})"},
      {R"([18446744073709551615,)" + rs_cmd + R"(,null,1,2])",
       R"({"sequence":18446744073709551615,"command":)" + rs_cmd + R"(,"created_at_ms":1,"updated_at_ms":2})"},
      // a request-state command ignores a key of the other kind
      {R"({"sequence":1,"command":{"type":"request_state","updates":5,"operation":{"operation":"set","key":"k","value_base64":"djE="}},)"
       R"("result":{"type":"request_state","result":{"type":"set"}},"created_at_ms":1,"updated_at_ms":2})",
       R"({"sequence":1,"command":{"type":"request_state","operation":{"operation":"set","key":"k","value_base64":"djE="}},)"
       R"("result":{"type":"request_state","result":{"type":"set"}},"created_at_ms":1,"updated_at_ms":2})"},
      // the kind of a result need not match its command's
      {R"({"sequence":1,"command":)" + fc_cmd +
           R"(,"result":["request_state",["get",null]],"created_at_ms":1,"updated_at_ms":2})",
       R"({"sequence":1,"command":)" + fc_cmd +
           R"(,"result":{"type":"request_state","result":{"type":"get","value":null}},"created_at_ms":1,"updated_at_ms":2})"},
      {R"({"sequence":1,"command":["function_call",[[],"c"],30],"result":{"type":"function_call",)"
       R"("result":{"outcome":"success","output":"aGk=","content_type":"application/octet-stream"}},"created_at_ms":1,"updated_at_ms":2})",
       R"({"sequence":1,"command":{"type":"function_call","updates":{"operations":[],"output_function_call_id":"c"},"timeout_ms":30},)"
       R"("result":{"type":"function_call","result":{"outcome":"success","output":"aGk="}},"created_at_ms":1,"updated_at_ms":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewritten<ExecutionHistoryEntry>(c.text), c.out);
  }
}

// Read straight from the text: every failure carries a position, those met
// in a command's set-aside values the place just after that command.
TEST(ExecutionHistory, RefusalsCarryThePositionOfTheText) {
  // At 82 characters this command ends at column 85 behind "[1,", and the columns of the
  // positional rows count on from there: the closing bracket right after it is at 86. Unlike the
  // command text of the test above, it has no timeout_ms.
  const std::string fc_cmd = R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"c"}})";
  // In the row with timeout_ms -1 the number stands at columns 39 and 40, before the type is
  // known. It is checked only once the command has been read whole, hence column 123, one past the
  // command's closing brace at 122. A value of the wrong kind in the entry itself, such as
  // sequence -1, is reported where it stands.
  const ErrorCase cases[] = {
      {R"({"sequence":1,"sequence":1})", "duplicate field `sequence` at line 1 column 24"},
      {R"({"sequence":1,"updated_at_ms":1})", "missing field `command` at line 1 column 32"},
      {R"({"sequence":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"sequence":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"sequence":1,"command":null})", "invalid type: null, expected internally tagged enum ExecutionHistoryCommand at line 1 column 28"},
      {R"({"sequence":1,"command":{"type":"FunctionCall"}})",
       "unknown variant `FunctionCall`, expected `function_call` or `request_state` at line 1 column 46"},
      {R"({"sequence":1,"command":{"type":0}})", "invalid type: integer `0`, expected variant identifier at line 1 column 34"},
      {R"({"sequence":1,"command":{"type":"function_call"},"created_at_ms":1})",
       "missing field `updates` at line 1 column 48"},
      {R"({"sequence":1,"command":{"type":"function_call","type":"request_state"}})",
       "duplicate field `type` at line 1 column 54"},
      {R"({"sequence":1,"command":{"timeout_ms":-1,"type":"function_call","updates":{"operations":[],"output_function_call_id":"c"}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 123"},
      {R"({"sequence":1,"command":[]})", "missing field `type` at line 1 column 26"},
      {"[1," + fc_cmd + ",1,2]",
       "invalid type: integer `1`, expected internally tagged enum ExecutionHistoryResult at line 1 column 87"},
      {"[1," + fc_cmd + "]", "invalid length 3, expected struct ExecutionHistoryEntry with 5 elements at line 1 column 86"},
      {"[1," + fc_cmd + ",null,1,2,3]", "trailing characters at line 1 column 96"},
      {"[1," + fc_cmd + ",null,1,2,]", "trailing comma at line 1 column 96"},
      {"5", "invalid type: integer `5`, expected struct ExecutionHistoryEntry at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<ExecutionHistoryEntry>(c.text), c.error);
  }
  EXPECT_EQ(read_error<std::vector<ExecutionHistoryEntry>>(R"({"a":1})"),
            "invalid type: map, expected a sequence at line 1 column 1");
  // Inside an assignment, a history failure ends the whole read.
  EXPECT_EQ(read_error<AgentAssignment>(R"({"execution_history":[{"sequence":1,"command":{"type":"request_state","operation":{"operation":"get"}}}]})"),
            "missing field `key` at line 1 column 103");
}

TEST(ExecutionHistory, CommandsCompareByVariantAndFields) {
  // A failed read marks the test as failed and goes on with a default command, so the comparisons
  // below still run, but their outcome then means nothing.
  const auto cmd = [](std::string_view text) {
    auto r = json::read<ExecutionHistoryCommand>(text);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(ExecutionHistoryCommand{});
  };
  const auto set_a = cmd(R"({"type":"request_state","operation":{"operation":"set","key":"k","value_base64":"YQ=="}})");
  EXPECT_EQ(set_a, cmd(R"(["request_state",["set","k","YQ=="]])"));
  // The two base64 texts differ only in bits that the padding leaves unused, so a comparison of
  // decoded bytes could call them equal. The commands compare the text as carried.
  EXPECT_NE(set_a, cmd(R"({"type":"request_state","operation":{"operation":"set","key":"k","value_base64":"YR=="}})"));
  EXPECT_NE(set_a, cmd(R"({"type":"request_state","operation":{"operation":"get","key":"k"}})"));
  const auto no_timeout = cmd(R"({"type":"function_call","updates":[[],"c"]})");
  EXPECT_EQ(no_timeout, cmd(R"({"type":"function_call","updates":[[],"c"],"timeout_ms":null})"));
  // A timeout of 0 is a value of its own and not another way to write none; a left-out timeout and
  // a null one are the same.
  EXPECT_NE(no_timeout, cmd(R"({"type":"function_call","updates":[[],"c"],"timeout_ms":0})"));
}

// The limit holds in values that a record skips and in the history's
// set-aside command values alike.
TEST(AgentAssignment, NestingStopsAtTheHundredAndTwentyEighthLevelEverywhere) {
  // The assignment's object is the first level.
  const std::string skipped_ok = R"({"unknown":)" + nested(126) + "}";
  // Getting as far as the missing key shows that the nesting was accepted: the object and the 126
  // levels inside it make 127. One level more is refused below at column 138, which is the 11
  // characters before the value plus its 127th opening bracket, the 128th level in all. In the
  // list the same sum is 3 levels plus 125 brackets, so 40 characters and 125 give column 165.
  EXPECT_EQ(read_error<AgentAssignment>(skipped_ok), "missing field `attempt_id` at line 1 column 265");
  EXPECT_EQ(read_error<AgentAssignment>(R"({"unknown":)" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 138");
  // list, entry, command: three levels before the command's own values.
  EXPECT_EQ(read_error<std::vector<ExecutionHistoryEntry>>(R"([{"command":{"type":"request_state","x":)" +
                                                           nested(126) + "}}]"),
            "recursion limit exceeded at line 1 column 165");
}

namespace {

// Base record for the round trips. It sets nine of the required fields and leaves the timeouts,
// the inputs and the call metadata at their defaults, which must still be written, since the
// reader insists on those keys. The fence token is the largest u64, which a detour through a
// double would round.
AgentAssignment minimal() {
  AgentAssignment a;
  a.attempt_id = "at";
  a.fence_token = 18446744073709551615u;
  a.function_run_id = "run";
  a.request_id = "req";
  a.namespace_ = "ns";
  a.application = "app";
  a.application_version = "v";
  a.function = "f";
  a.application_code_sha256 = "abc";
  return a;
}

// Fills in the optional parts of the record with values that are easy to lose: texts that need
// escaping, empty values next to absent ones, and list elements in both full and default form. The
// braces fill fields by position, so a reordered struct changes what these values mean.
AgentAssignment full() {
  AgentAssignment a = minimal();
  a.project_id = "p\"q\\";
  a.timeout_ms = 1;
  a.initialization_timeout_ms = 2;
  a.inputs = {AgentInput{"src", "aGk=", BlobReference{"u", 3, "d"}, AgentReadPlan{"file:///x", "GET", {{"a", "1"}, {"b", "2"}}, 9},
                         "bQ==", "text/plain; charset=utf-8"},
              AgentInput{}};
  a.request_headers = {{"X-A", "1"}, {"x-b", "\t\x7f"}};
  a.call_metadata_base64 = "Y20=";
  a.application_code_base64 = "Y29kZQ==";
  a.application_code_blob = BlobReference{"blob://c", 4, "e"};
  a.application_code_read = AgentReadPlan{"https://h/c", "GET", {}, 5};
  // The byte string is built with its length of 2, because as a plain C string it would end at the
  // leading zero byte. Its second byte is not valid UTF-8, so the data survives only if it is
  // encoded on writing. The second operation refers to the first by its id c1.
  const GraphUpdates graph{
      {FunctionCallOperation{FunctionCall{"c1", {DataArgument{Bytes{std::string("\0\xff", 2)}, Bytes{"m"}, "x/y"}}, "f", Bytes{"cm"}, "run"}},
       ReduceComputeOperation{ReduceOperation{"r1", {FunctionRunOutputArgument{"c1"}, DataArgument{}}, "g", Bytes{}}}},
      "r1"};
  // Covers the timeouts 30, none and 0, and results of either kind as well as no result. Entries 4
  // and 5 must stay apart after the round trip: one got an empty value, the other got none.
  a.execution_history = {
      {0, FunctionCallCommand{graph, 30}, FunctionCallRecord{CallSucceeded{Bytes{"out"}, BlobReference{"u", 3, "d"}, Bytes{"md"}, "a/b"}}, 1, 2},
      {1, FunctionCallCommand{graph, std::nullopt}, FunctionCallRecord{CallFailed{FunctionFailureReason::SandboxLost}}, 3, 4},
      {2, FunctionCallCommand{GraphUpdates{{}, "x"}, 0}, FunctionCallRecord{CallTimedOut{}}, 5, 6},
      {3, RequestStateCommand{StateSet{"k", "dg=="}}, RequestStateRecord{StateSetResult{}}, 7, 8},
      {4, RequestStateCommand{StateGet{""}}, RequestStateRecord{StateGetResult{Bytes{}}}, 9, 10},
      {5, RequestStateCommand{StateGet{"k"}}, RequestStateRecord{StateGetResult{std::nullopt}}, 11, 12},
      {6, RequestStateCommand{StateGet{"k"}}, std::nullopt, 13, 14},
  };
  // The parsed id is dereferenced without a check, so the literal has to stay a valid UUID, here
  // 32 hex digits without dashes.
  a.secret_references = {{"s1", "A", ActiveVersion{}}, {"s2", "B", PinnedVersion{*cloud::codec::parse_uuid("67e6801b35eede467ddea77263e14a6a")}}};
  a.credential_transport_identity = "function-agent-p256:key";
  // The negative expiry holds the field to a signed number, in contrast to the u64 fields such as
  // fence_token.
  a.credential_grant = AgentCredentialGrant{*cloud::codec::parse_uuid("00000000000000000000000000000001"), cloud::text::SecretText("tok"), -5};
  a.resolved_environment = {{"A", cloud::text::SecretText("v\n1")}, {"B", cloud::text::SecretText("")}};
  return a;
}

}  // namespace

TEST(AgentAssignment, WrittenAndReadBackIsTheSameRecord) {
  AgentAssignment unicode = minimal();
  // Mixes a two-byte and a three-byte UTF-8 character with a control character, which JSON allows
  // in a string only in escaped form.
  unicode.function = "f\xc3\xa9\xe2\x82\xac\x01";
  // An empty content type is written as such, so it must come back empty and not as the default
  // that a left-out key would get.
  unicode.inputs = {AgentInput{std::nullopt, "", std::nullopt, std::nullopt, "", ""}};
  const AgentAssignment cases[] = {minimal(), full(), unicode};
  for (const auto& a : cases) {
    std::string text;
    serialize_agent_assignment(text, a);
    SCOPED_TRACE(text);
    auto back = json::read<AgentAssignment>(text);
    ASSERT_TRUE(back) << back.error().text();
    // Compares the records first and then the texts of both writes. The second check also catches
    // a writer whose output varies between equal records.
    EXPECT_EQ(*back, a);
    std::string again;
    serialize_agent_assignment(again, *back);
    EXPECT_EQ(again, text);
  }
}

// Takes the other way into a record: the text is first parsed into a JSON tree and the record is
// then built from that tree, not straight from the text.
TEST(GraphUpdates, WrittenAndReadBackFromItsValueIsTheSameRecord) {
  const GraphUpdates cases[] = {
      GraphUpdates{{}, ""},
      std::get<FunctionCallCommand>(full().execution_history[0].command).updates,
  };
  for (const auto& g : cases) {
    const std::string text = json::to_string(g);
    SCOPED_TRACE(text);
    auto tree = json::parse(text);
    ASSERT_TRUE(tree);
    auto back = json::from_value<GraphUpdates>(*tree);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, g);
  }
}
