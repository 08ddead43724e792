/*
 * Drives the runner-message handler from JSON text to its outputs and compares both as strings.
 * feed parses one message, hands it to handle_runner_output together with a RuntimeState, and
 * renders the resulting outputs or the error chain. The state carries over from step to step: it
 * holds the admitted attempts, their defined calls, their sequence counters and the attempts
 * already finished, so the order of steps in a table matters. An attempt must be admitted and
 * `initialized` fed before other messages are accepted. Attempts admitted with a history are in
 * replay, where commands are compared with the recorded ones.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/codec/base64.h"
#include "foundation/json/json.h"
#include "runtime/runtime_state.h"

using namespace cloud::agent;
namespace json = cloud::json;

namespace {

// Gives each output a one-line text that the tables can compare. The chain has no default branch,
// so a new alternative of RuntimeOutput needs a branch of its own here.
std::string describe(const RuntimeOutput& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, output::Initialized>) return "initialized";
        if constexpr (std::is_same_v<V, output::Suspend>) return "suspend " + v.attempt_id;
        if constexpr (std::is_same_v<V, output::Resume>) return "resume " + v.attempt_id;
        // The quotes make an empty message visible, as in "progress a1 ''".
        if constexpr (std::is_same_v<V, output::Progress>) return "progress " + v.attempt_id + " '" + v.message + "'";
        // The updates are printed as complete JSON, so the tests also pin the key order and the
        // list of operations sent with a watch.
        if constexpr (std::is_same_v<V, output::FunctionCall>)
          return "function_call " + v.watcher_id + " seq " + std::to_string(v.history_sequence) + " timeout " +
                 (v.timeout_ms ? std::to_string(*v.timeout_ms) : "none") + " " + json::to_string(v.updates);
        if constexpr (std::is_same_v<V, output::RequestState>)
          return "request_state " + v.attempt_id + " " + v.operation_id + " seq " + std::to_string(v.history_sequence);
        if constexpr (std::is_same_v<V, output::Success>) return "success " + v.attempt_id + " " + json::to_string(v.result);
        // A missing message prints as none without quotes, which keeps it apart from a message
        // whose text is "none".
        if constexpr (std::is_same_v<V, output::Failure>)
          return "failure " + v.attempt_id + " " + std::string(failure_reason_name(v.reason)) + " " +
                 (v.message ? "'" + *v.message + "'" : "none");
      },
      o);
}

// Applies one message text; the outputs joined by " | ", or "error: " and the chain.
std::string feed(RuntimeState& state, std::string_view text) {
  auto message = deserialize_sdk_output(text);
  // A separate prefix keeps text that could not be parsed apart from a well-formed message that
  // the handler refused.
  if (!message) return "unreadable: " + message.error();
  auto r = handle_runner_output(state, std::move(*message));
  if (!r) return "error: " + r.error().full_text();
  std::string out;
  // When the handler succeeds without any output the result is an empty string, which is what ""
  // stands for in the step tables.
  for (const auto& o : *r) out += (out.empty() ? "" : " | ") + describe(o);
  return out;
}

// The attempt starts with no calls defined. Its run id is derived from the attempt id, so "a1"
// gets "run-a1", the parent id expected in the rendered calls. A non-empty history puts the
// attempt in replay. An id that is already present keeps its old state, because emplace does not
// replace.
void admit(RuntimeState& state, const std::string& id, std::vector<ExecutionHistoryEntry> history = {}) {
  AttemptState a;
  a.assignment.attempt_id = id;
  a.assignment.function_run_id = "run-" + id;
  a.history = std::move(history);
  state.attempts.emplace(id, std::move(a));
}

// A message to feed and the exact string feed must return for it.
struct Step {
  std::string message, result;
};

// Runs the steps on a state with attempt "a1" admitted and the runner
// initialized, silencing the lifecycle lines.
void run(const std::vector<Step>& steps, std::vector<ExecutionHistoryEntry> history = {}) {
  // A new state for each call to run, so tables do not affect each other, while the steps inside
  // one table share everything.
  RuntimeState state;
  admit(state, "a1", std::move(history));
  ASSERT_EQ(feed(state, R"({"type":"initialized"})"), "initialized");
  // Keeps a second descriptor for standard output so that it can be restored after descriptor 1
  // has been pointed at /dev/null.
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  std::vector<std::string> got;
  // Results are only collected here. Comparing them now would send the test framework's failure
  // messages to /dev/null as well.
  for (const auto& s : steps) got.push_back(feed(state, s.message));
  dup2(saved, 1);
  close(saved);
  close(null);
  // Standard output is back in place by now. EXPECT lets the remaining steps be reported too,
  // though one early difference may cause later ones, since they share a state.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].result) << "step " << i << ": " << steps[i].message;
}

// Defines call c1 of function f without inputs. It yields no output by itself; the definition
// shows up in later watches and call-graph results.
const std::string kBatch = R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"c1","function_name":"f","inputs":[]}]})";
// How the call from kBatch looks inside updates: the parent run id has been added, and the
// metadata that was left out is written as an empty string.
const std::string kC1 = R"({"type":"function_call","call":{"function_call_id":"c1","inputs":[],"function_name":"f","call_metadata":"","parent_function_call_id":"run-a1"}})";

}  // namespace

// Calls feed directly, because run would already have sent `initialized`. The refused progress
// message does not spoil the state: initialization still succeeds after it.
TEST(RunnerOutput, InitializationComesFirstAndOnce) {
  RuntimeState state;
  admit(state, "a1");
  EXPECT_EQ(feed(state, R"({"type":"progress","attempt_id":"a1","message":"m"})"),
            "error: language runner emitted execution output before initialization");
  EXPECT_EQ(feed(state, R"({"type":"initialized"})"), "initialized");
  EXPECT_EQ(feed(state, R"({"type":"initialized"})"), "error: language runner emitted initialized more than once");
}

// One long conversation with a single attempt. An empty batch is refused before the attempt is
// looked up, so "zz" gets that error and not the unknown-attempt one. Repeating a call with the
// same definition is accepted silently, but changing its function is not.
TEST(RunnerOutput, MessagesOfEachKind) {
  // Watches and state requests share one sequence counter, and refused messages do not use up a
  // number: c1 gets 1, c2 gets 2 and o1 gets 3 despite the errors between them. The updates repeat
  // the calls defined so far, so the watch on c2 lists c1 again. Content types keep their outer
  // spaces, and empty input metadata is left out of the result. Once the attempt has succeeded,
  // its late messages give no output and no error.
  run({
      {R"({"type":"suspend","attempt_id":"a1"})", "suspend a1"},
      {R"({"type":"resume","attempt_id":"a1"})", "resume a1"},
      {R"({"type":"progress","attempt_id":"a1","message":""})", "progress a1 ''"},
      {R"({"type":"suspend","attempt_id":"zz"})", "error: language runner referenced unknown attempt zz"},
      {R"({"type":"call_batch","attempt_id":"zz","calls":[]})", "error: language runner emitted an empty call batch for attempt zz"},
      {R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})", "error: language runner watched unknown function call c1"},
      {kBatch, ""},
      {kBatch, ""},
      {R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"c1","function_name":"g","inputs":[]}]})",
       "error: language runner redefined function call c1"},
      {R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})",
       "function_call a1:1 seq 1 timeout none {\"operations\":[" + kC1 + "],\"output_function_call_id\":\"c1\"}"},
      {R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})", "error: language runner watched function call c1 more than once"},
      {R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"c2","function_name":"f","inputs":[)"
       R"({"source":"data","data_base64":"AA==","metadata_base64":"","content_type":" text/plain "},)"
       R"({"source":"function_run_output","function_call_id":"c1"}],"call_metadata_base64":"bQ=="}]})",
       ""},
      {R"({"type":"watch","attempt_id":"a1","function_call_id":"c2","timeout_ms":0})",
       "function_call a1:2 seq 2 timeout 0 {\"operations\":[" + kC1 +
           R"(,{"type":"function_call","call":{"function_call_id":"c2","inputs":[{"source":"data","data":"AA==","content_type":" text/plain "},)"
           R"({"source":"function_run_output","function_call_id":"c1"}],"function_name":"f","call_metadata":"bQ==","parent_function_call_id":"run-a1"}}],)"
           R"("output_function_call_id":"c2"})"},
      {R"({"type":"request_state","attempt_id":"a1","operation_id":"o1","operation":{"operation":"get","key":""}})", "request_state a1 o1 seq 3"},
      {R"({"type":"request_state","attempt_id":"a1","operation_id":"o1","operation":{"operation":"get","key":"k"}})",
       "error: language runner reused request-state operation id o1"},
      {R"({"type":"success","attempt_id":"a1","result":{"type":"call_graph","output_function_call_id":"c2"}})",
       "success a1 {\"type\":\"call_graph\",\"updates\":{\"operations\":[" + kC1 +
           R"(,{"type":"function_call","call":{"function_call_id":"c2","inputs":[{"source":"data","data":"AA==","content_type":" text/plain "},)"
           R"({"source":"function_run_output","function_call_id":"c1"}],"function_name":"f","call_metadata":"bQ==","parent_function_call_id":"run-a1"}}],)"
           R"("output_function_call_id":"c2"}})"},
      {R"({"type":"progress","attempt_id":"a1","message":"late"})", ""},
      {R"({"type":"failure","attempt_id":"a1","reason":"function_error"})", ""},
  });
}

// Names, references and content types must not be empty, and a content type of blanks counts as
// empty. Base64 is decoded strictly at this point, and the error names the field that failed.
TEST(RunnerOutput, CallBatchInputsAreChecked) {
  // Wraps one input, or none, in a batch for call c9, with optional call metadata.
  const auto batch = [](std::string input, std::string meta = "") {
    return R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"c9","function_name":"f","inputs":[)" + input +
           R"(],"call_metadata_base64":")" + meta + R"("}]})";
  };
  // All the batches built by the helper define c9, and the last one is accepted with an input that
  // differs from the earlier ones. A refused batch must therefore leave nothing behind, or that
  // step would fail as a redefinition. In "QR==" the symbol R, character code 82 at offset 1, has
  // value 17, so its low four bits are not zero although one decoded byte leaves them unused;
  // "QQ==" would be the valid spelling.
  run({
      {R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"","function_name":"f","inputs":[]}]})",
       "error: language runner function call identity and function name must not be empty"},
      {batch(R"({"source":"function_run_output","function_call_id":""})"),
       "error: language runner emitted an empty function-call input reference"},
      {batch(R"({"source":"data","data_base64":"","content_type":"  "})"),
       "error: language runner emitted an empty function-call input content type"},
      {batch(R"({"source":"data","data_base64":"AA","content_type":"t"})"),
       "error: decode language runner function-call input: Invalid padding"},
      {batch(R"({"source":"data","data_base64":"","metadata_base64":"A","content_type":"t"})"),
       "error: decode language runner function-call input metadata: Invalid input length: 1"},
      {batch("", "QR=="), "error: decode language runner function-call metadata: Invalid last symbol 82, offset 1."},
      {batch(R"({"source":"data","data_base64":"AA==","content_type":"t"})"), ""},
  });
}

// Each limit is tried one byte above and exactly at the maximum, so an off-by-one in either
// direction shows up.
TEST(RunnerOutput, RequestStateLimitsAtTheirExactSizes) {
  // The operation is inserted as raw JSON, so it must be a complete object, such as one built by
  // get or set below.
  const auto op = [](std::string id, std::string op) {
    return R"({"type":"request_state","attempt_id":"a1","operation_id":")" + id + R"(","operation":)" + op + "}";
  };
  const auto get = [](std::string key) { return R"({"operation":"get","key":")" + key + R"("})"; };
  // The size is that of the decoded value. Both 1048576 and 1048577 bytes encode to 1398104
  // characters and differ only in padding, so a check on the encoded length could not tell them
  // apart.
  const auto set = [](std::size_t bytes) {
    return R"({"operation":"set","key":"k","value_base64":")" + cloud::codec::base64_encode(std::string(bytes, 'v')) + R"("})";
  };
  // Only accepted requests advance the sequence, which is why the three that pass get 1, 2 and 3
  // with refusals in between. Each step uses a different operation id, because an accepted id
  // cannot be used again.
  run({
      {op("", get("k")), "error: language runner request-state operation id must contain 1 to 512 bytes"},
      {op(std::string(513, 'o'), get("k")), "error: language runner request-state operation id must contain 1 to 512 bytes"},
      {op(std::string(512, 'o'), get("k")), "request_state a1 " + std::string(512, 'o') + " seq 1"},
      {op("k1", get(std::string(1025, 'k'))), "error: language runner request-state key contains 1025 bytes; maximum is 1024"},
      {op("k2", get(std::string(1024, 'k'))), "request_state a1 k2 seq 2"},
      {op("v1", set(1048577)), "error: language runner request-state value contains 1048577 bytes; maximum is 1048576"},
      {op("v2", set(1048576)), "request_state a1 v2 seq 3"},
      {op("v3", R"({"operation":"set","key":"k","value_base64":"AA"})"), "error: decode language runner request-state value: Invalid padding"},
  });
}

TEST(RunnerOutput, SuccessChecksItsResult) {
  // A success takes the attempt out of the state even when its result is refused, so each bad
  // result below needs its own run with a newly admitted attempt.
  run({
      {R"({"type":"success","attempt_id":"a1","result":{"type":"value","output_base64":"","content_type":" "}})",
       "error: language runner emitted an empty function output content type"},
      // the failing success already removed the attempt, without remembering it
      {R"({"type":"progress","attempt_id":"a1","message":"m"})", "error: language runner referenced unknown attempt a1"},
  });
  run({
      {R"({"type":"success","attempt_id":"a1","result":{"type":"value","output_base64":"A","content_type":"t"}})",
       "error: decode language runner function output: Invalid input length: 1"},
  });
  // A tail call must name a call that a batch has defined earlier; no batch was sent here, so any
  // id is unknown.
  run({
      {R"({"type":"success","attempt_id":"a1","result":{"type":"call_graph","output_function_call_id":"nope"}})",
       "error: language runner returned unknown tail call nope"},
  });
  // Empty metadata is kept in a function output, unlike in a call's input, where it is left out.
  run({
      {R"({"type":"success","attempt_id":"a1","result":{"type":"value","output_base64":"b3V0","metadata_base64":"","content_type":"t/x"}})",
       R"(success a1 {"type":"value","output_base64":"b3V0","metadata_base64":"","content_type":"t/x"})"},
  });
  // Reason and message pass through unchanged when there is no history. The repeated failure gives
  // nothing, because a properly finished attempt is remembered.
  run({
      {R"({"type":"failure","attempt_id":"a1","reason":"out_of_memory","message":"oom"})", "failure a1 out_of_memory 'oom'"},
      {R"({"type":"failure","attempt_id":"a1","reason":"out_of_memory"})", ""},
  });
}

// During replay each watch or state request is compared with the next recorded command. A match
// gives the usual output; a difference ends the attempt with a replay_event_history_mismatch
// failure, which is an output and not an error, and later messages are then ignored. Call batches
// are not compared when they arrive: an extra call is noticed only at the next watch, whose
// updates list it.
TEST(Replay, CommandsAreMatchedAgainstTheHistoryInOrder) {
  // The recorded numbers, 10 and 11 below, do not appear in the results. Mismatch messages and
  // outputs count commands by their position in the replay, starting at 1.
  const auto entry = [](std::uint64_t seq, ExecutionHistoryCommand c) {
    return ExecutionHistoryEntry{seq, std::move(c), std::nullopt, 0, 0};
  };
  // Must equal what kBatch produces for attempt a1, including the parent "run-a1", or even the
  // matching run would fail at its first watch.
  const FunctionCall c1{"c1", {}, "f", {}, "run-a1"};
  // Two recorded commands: a watch on c1 without a time limit, then a write of one byte. A run
  // that matches both continues with new commands at sequence 3.
  const std::vector<ExecutionHistoryEntry> history = {
      entry(10, FunctionCallCommand{GraphUpdates{{FunctionCallOperation{c1}}, "c1"}, std::nullopt}),
      entry(11, RequestStateCommand{StateSet{"k", "YQ=="}}),
  };
  const std::string watch = R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})";
  // Matches the second recorded command. The operation id is not part of the recorded command, so
  // any unused id would do. "YQ==" is the byte "a"; the variant "YR==" is refused while decoding
  // and leaves the attempt in replay, whereas "Yg==" decodes to "b" and is a mismatch.
  const std::string set = R"({"type":"request_state","attempt_id":"a1","operation_id":"o","operation":{"operation":"set","key":"k","value_base64":"YQ=="}})";
  // Succeeds only after both recorded commands have been replayed. Sent after the watch alone, it
  // becomes a failure that reports 1 command against 2.
  const std::string done = R"({"type":"success","attempt_id":"a1","result":{"type":"value","output_base64":"","content_type":"t"}})";
  // matched, matched, then new
  run({{kBatch, ""},
       {watch, "function_call a1:1 seq 1 timeout none {\"operations\":[" + kC1 + "],\"output_function_call_id\":\"c1\"}"},
       {set, "request_state a1 o seq 2"},
       {R"({"type":"request_state","attempt_id":"a1","operation_id":"p","operation":{"operation":"get","key":"k"}})", "request_state a1 p seq 3"},
       {done, R"(success a1 {"type":"value","output_base64":"","metadata_base64":"","content_type":"t"})"}},
      history);
  // a time limit the history did not have
  run({{kBatch, ""},
       {R"({"type":"watch","attempt_id":"a1","function_call_id":"c1","timeout_ms":1000})",
        "failure a1 replay_event_history_mismatch 'deterministic replay mismatch at execution-history sequence 1: expected "
        "FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall { function_call_id: \"c1\", inputs: [], "
        "function_name: \"f\", call_metadata: [], parent_function_call_id: Some(\"run-a1\") } }], output_function_call_id: \"c1\" }, "
        "timeout_ms: None }, observed FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall { "
        "function_call_id: \"c1\", inputs: [], function_name: \"f\", call_metadata: [], parent_function_call_id: Some(\"run-a1\") } }], "
        "output_function_call_id: \"c1\" }, timeout_ms: Some(1000) }'"},
       {watch, ""}},
      history);
  // a read where a watch was recorded
  run({{R"({"type":"request_state","attempt_id":"a1","operation_id":"o","operation":{"operation":"get","key":"k"}})",
        "failure a1 replay_event_history_mismatch 'deterministic replay mismatch at execution-history sequence 1: expected "
        "FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall { function_call_id: \"c1\", inputs: [], "
        "function_name: \"f\", call_metadata: [], parent_function_call_id: Some(\"run-a1\") } }], output_function_call_id: \"c1\" }, "
        "timeout_ms: None }, observed RequestState { operation: Get { key: \"k\" } }'"}},
      history);
  // one call more than the recorded run defined
  run({{kBatch, ""},
       {R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"c0","function_name":"f","inputs":[]}]})", ""},
       {watch, "failure a1 replay_event_history_mismatch 'deterministic replay mismatch at execution-history sequence 1: expected "
               "FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall { function_call_id: \"c1\", "
               "inputs: [], function_name: \"f\", call_metadata: [], parent_function_call_id: Some(\"run-a1\") } }], "
               "output_function_call_id: \"c1\" }, timeout_ms: None }, observed FunctionCall { updates: GraphUpdates { operations: "
               "[FunctionCall { call: FunctionCall { function_call_id: \"c1\", inputs: [], function_name: \"f\", call_metadata: [], "
               "parent_function_call_id: Some(\"run-a1\") } }, FunctionCall { call: FunctionCall { function_call_id: \"c0\", inputs: [], "
               "function_name: \"f\", call_metadata: [], parent_function_call_id: Some(\"run-a1\") } }], output_function_call_id: \"c1\" }, "
               "timeout_ms: None }'"}},
      history);
  // another base64 text for the same bytes is still another command
  run({{kBatch, ""},
       {watch, "function_call a1:1 seq 1 timeout none {\"operations\":[" + kC1 + "],\"output_function_call_id\":\"c1\"}"},
       {R"({"type":"request_state","attempt_id":"a1","operation_id":"o","operation":{"operation":"set","key":"k","value_base64":"YR=="}})",
        "error: decode language runner request-state value: Invalid last symbol 82, offset 1."},
       {R"({"type":"request_state","attempt_id":"a1","operation_id":"o","operation":{"operation":"set","key":"k","value_base64":"Yg=="}})",
        "failure a1 replay_event_history_mismatch 'deterministic replay mismatch at execution-history sequence 2: expected RequestState "
        "{ operation: Set { key: \"k\", value_base64: \"YQ==\" } }, observed RequestState { operation: Set { key: \"k\", "
        "value_base64: \"Yg==\" } }'"}},
      history);
  // ending early
  run({{kBatch, ""},
       {watch, "function_call a1:1 seq 1 timeout none {\"operations\":[" + kC1 + "],\"output_function_call_id\":\"c1\"}"},
       {done, "failure a1 replay_event_history_mismatch 'deterministic replay ended after 1 commands but durable history contains 2'"},
       {done, ""}},
      history);
  // A failure sent by the runner is held to the same count: with 0 of 2 commands replayed, its own
  // reason and "boom" are replaced by the mismatch.
  run({{R"({"type":"failure","attempt_id":"a1","reason":"function_error","message":"boom"})",
        "failure a1 replay_event_history_mismatch 'deterministic replay ended after 0 commands but durable history contains 2'"}},
      history);
}

// Several calls defined in one batch can be watched one by one, and each watch takes the next
// watcher number and the next sequence number.
TEST(RunnerOutput, WatcherIdsAndSequencesCount) {
  std::vector<Step> steps = {{R"({"type":"call_batch","attempt_id":"a1","calls":[)"
                              R"({"function_call_id":"x","function_name":"f","inputs":[]},)"
                              R"({"function_call_id":"y","function_name":"f","inputs":[]},)"
                              R"({"function_call_id":"z","function_name":"f","inputs":[]}]})",
                              ""}};
  for (const char* id : {"x", "y", "z"}) {
    const std::string text = std::string(R"({"type":"watch","attempt_id":"a1","function_call_id":")") + id + "\"}";
    // The result is left empty because it is not used: the loop below works out the expected text
    // from the step's index.
    steps.push_back({text, ""});
  }
  RuntimeState state;
  admit(state, "a1");
  feed(state, R"({"type":"initialized"})");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string got = feed(state, steps[i].message);
    if (i == 0) {
      EXPECT_EQ(got, "");
    } else {
      // Tests for a prefix, since rfind from position 0 can match only at the start. Index 0 is
      // the batch, so index i is also the number of the watch: the second one must begin with
      // "function_call a1:2 seq 2 ". The final space stops 1 from matching 10.
      EXPECT_EQ(got.rfind("function_call a1:" + std::to_string(i) + " seq " + std::to_string(i) + " ", 0), 0u) << got;
    }
  }
}

// Remembering finished attempts is what lets their late messages be dropped quietly. The memory is
// bounded, and the oldest id goes first.
TEST(FinishedAttempts, TheLast4096AreRemembered) {
  RuntimeState state;
  // Adds f0 to f4096, one id more than fits, so exactly f0 is pushed out.
  for (int i = 0; i < 4097; ++i) remember_finished_attempt(state, "f" + std::to_string(i));
  // If a repeated id were stored as a new entry, f1 would be pushed out here and the check on it
  // below would fail.
  remember_finished_attempt(state, "f4096");  // again: nothing changes
  EXPECT_EQ(state.finished_attempts.size(), 4096u);
  EXPECT_FALSE(state.finished_attempts.contains("f0"));
  EXPECT_TRUE(state.finished_attempts.contains("f1"));
  feed(state, R"({"type":"initialized"})");
  // The effect of being forgotten: f0 is now treated like an id that never existed, while the same
  // message for f1, still remembered, gives an empty result.
  EXPECT_EQ(feed(state, R"({"type":"progress","attempt_id":"f0","message":"m"})"), "error: language runner referenced unknown attempt f0");
  EXPECT_EQ(feed(state, R"({"type":"progress","attempt_id":"f1","message":"m"})"), "");
}
