// Reading and writing the daemon's records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json/writer.h"
#include "sandboxes/proxy_records.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;

// Gives the full PathError text. In the cases below it reads as the path, a colon, the message and
// then the position. A failure at the top level has no path part, so its text begins with the
// message.
std::string fail_text(const json::PathError& e) { return e.text(); }

// Holds just the four keys a process record can't do without. Taking any one of them away gives a
// "missing field" error, as the first cases of Failures show.
constexpr const char* kMinimal = R"({"pid":7,"status":"running","command":"sh","started_at":"t0"})";

TEST(ProcessInfoRead, MinimalObjectWritesAllKeysInFieldOrder) {
  auto info = decode_process_info_text(kMinimal);
  // The streamed message is evaluated only when the assertion fails, so error() is not read from a
  // result that holds a value. The same pattern is used throughout.
  ASSERT_TRUE(info) << fail_text(info.error());
  // Absent optionals are written as null, absent booleans as false and absent args as an empty
  // array, so a reader of the output finds all twelve keys whatever the input left out.
  EXPECT_EQ(encode_process_info(*info),
            R"({"handle":null,"pid":7,"status":"running","exit_code":null,"signal":null,)"
            R"("oom_killed":false,"stdin_writable":false,"command":"sh","args":[],)"
            R"("started_at":"t0","ended_at":null,"managed":null})");
}

TEST(ProcessInfoRead, Failures) {
  struct Case {
    const char* text;
    const char* error;  // PathError text
  };
  // Columns count from 1. A missing field is reported at the closing brace, once the whole object
  // is read: `{"pid":1,"command":"c"}` is 23 characters long, hence column 23. When several are
  // missing, the first in field order is named, so `{}` reports pid. A duplicate is reported at
  // the end of its second key, column 14 in `{"pid":1,"pid":2}`. Keys with a default may be left
  // out but not set to null: oom_killed, stdin_writable and args all refuse it.
  const Case cases[] = {
      {R"({"status":"s","command":"c","started_at":1})", "missing field `pid` at line 1 column 43"},
      {R"({"pid":1,"command":"c"})", "missing field `status` at line 1 column 23"},
      {R"({"pid":1,"status":"s","started_at":1})", "missing field `command` at line 1 column 37"},
      {R"({"pid":1,"status":"s","command":"c"})", "missing field `started_at` at line 1 column 36"},
      {R"({})", "missing field `pid` at line 1 column 2"},
      {R"({"pid":9223372036854775808,"status":"s","command":"c","started_at":1})",
       "pid: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"pid":12.0,"status":"s","command":"c","started_at":1})",
       "pid: invalid type: floating point `12.0`, expected i64 at line 1 column 11"},
      {R"({"pid":1,"status":"s","command":"c","started_at":1,"oom_killed":null})",
       "oom_killed: invalid type: null, expected a boolean at line 1 column 69"},
      {R"({"pid":1,"status":"s","command":"c","started_at":1,"stdin_writable":null})",
       "stdin_writable: invalid type: null, expected a boolean at line 1 column 73"},
      {R"({"pid":1,"status":"s","command":"c","started_at":1,"args":null})",
       "args: invalid type: null, expected a sequence at line 1 column 63"},
      {R"({"pid":1,"pid":2})", "duplicate field `pid` at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct ProcessInfo at line 1 column 3"},
      {R"([null,1])", "invalid length 2, expected struct ProcessInfo with 12 elements at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto got = decode_process_info_text(c.text);
    // Must stop the test here, because the next line reads error(), which is there only after a
    // failed decode.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(fail_text(got.error()), c.error) << c.text;
  }
}

TEST(ProcessInfoRead, AcceptedForms) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // started_at must be present but may be null, unlike ended_at and managed, which may also be
  // left out. The positional form may end once the required fields are covered: ten values reach
  // started_at and leave ended_at and managed empty, while `[null,1]` in Failures ends before
  // status and is refused for its length.
  const Case cases[] = {
      // negative pid, empty status, null started_at, null optionals, unknown keys anywhere
      {R"({"pid":-5,"status":"","command":"c","started_at":null,"ended_at":null,"managed":null,)"
       R"("x":{"deep":[1,2]},"exit_code":null})",
       R"({"handle":null,"pid":-5,"status":"","exit_code":null,"signal":null,"oom_killed":false,)"
       R"("stdin_writable":false,"command":"c","args":[],"started_at":null,"ended_at":null,)"
       R"("managed":null})"},
      // time values keep their form; object keys come out sorted
      {R"({"pid":1,"status":"s","command":"c","args":["a","b"],"started_at":{"z":1,"a":[true]},)"
       R"("ended_at":12.5,"handle":3,"signal":9,"exit_code":-1,"oom_killed":true,"stdin_writable":true})",
       R"({"handle":3,"pid":1,"status":"s","exit_code":-1,"signal":9,"oom_killed":true,)"
       R"("stdin_writable":true,"command":"c","args":["a","b"],"started_at":{"a":[true],"z":1},)"
       R"("ended_at":12.5,"managed":null})"},
      // the positional form, ending early
      {R"([null,4,"s",null,null,false,false,"c",[],"t"])",
       R"({"handle":null,"pid":4,"status":"s","exit_code":null,"signal":null,"oom_killed":false,)"
       R"("stdin_writable":false,"command":"c","args":[],"started_at":"t","ended_at":null,)"
       R"("managed":null})"},
      // only the first value of a body counts
      {R"({"pid":1,"status":"s","command":"c","started_at":0} trailing garbage)",
       R"({"handle":null,"pid":1,"status":"s","exit_code":null,"signal":null,"oom_killed":false,)"
       R"("stdin_writable":false,"command":"c","args":[],"started_at":0,"ended_at":null,)"
       R"("managed":null})"},
  };
  for (const auto& c : cases) {
    auto got = decode_process_info_text(c.text);
    ASSERT_TRUE(got) << c.text << ": " << fail_text(got.error());
    EXPECT_EQ(encode_process_info(*got), c.encoded) << c.text;
  }
}

// Pastes the text in unchecked, so callers can pass malformed JSON on purpose. The part before the
// managed value is 61 characters long, and the columns expected in the enumeration cases depend on
// that length.
std::string with_managed(const std::string& managed) {
  return R"({"pid":1,"status":"s","command":"c","started_at":0,"managed":)" + managed + "}";
}

// Has no braces and leaves out restart, which is required, so callers open the object, add restart
// and close it. Changing the length of this text shifts the columns expected in the enumeration
// cases.
constexpr const char* kManagedBase =
    R"("id":"m1","status":"running","restart_count":2,"health_status":"healthy",)"
    R"("consecutive_health_failures":0)";

TEST(ProcessManagedRead, DefaultsAndNesting) {
  auto got = decode_process_info_text(with_managed(
      std::string("{") + kManagedBase +
      R"(,"restart":{},"health_check":{"type":"tcp","port":8080},)"
      R"("last_exit":{"ended_at":null},"next_restart_at":{"b":1,"a":2}})"));
  ASSERT_TRUE(got) << fail_text(got.error());
  ASSERT_TRUE(got->managed);
  const auto& m = *got->managed;
  // An empty restart object must equal a default-constructed policy. The checks after it pin the
  // actual defaults, so changing one in the struct fails here even though both sides of this
  // comparison would still agree.
  EXPECT_EQ(m.restart, RestartPolicyConfig{});
  EXPECT_EQ(m.restart.policy, RestartPolicy::OnFailure);
  EXPECT_EQ(m.restart.initial_backoff_ms, 500u);
  EXPECT_EQ(m.restart.max_backoff_ms, 30000u);
  ASSERT_TRUE(m.health_check);
  EXPECT_EQ(m.health_check->type, HealthCheckType::Tcp);
  EXPECT_EQ(m.health_check->port, 8080);
  EXPECT_FALSE(m.health_check->path);
  // Only type and port were sent, so the delays, the timeout and the threshold must come from the
  // defaults.
  EXPECT_EQ(m.health_check->initial_delay_ms, 5000u);
  EXPECT_EQ(m.health_check->interval_ms, 1000u);
  EXPECT_EQ(m.health_check->timeout_ms, 500u);
  EXPECT_EQ(m.health_check->failure_threshold, 3u);
  // The written text spells out the defaults that were filled in, so decoding and encoding doesn't
  // give back the shorter input. last_exit was sent with ended_at alone, which is enough even when
  // null, and next_restart_at comes out with its keys sorted.
  EXPECT_EQ(encode_process_info(*got),
            R"({"handle":null,"pid":1,"status":"s","exit_code":null,"signal":null,)"
            R"("oom_killed":false,"stdin_writable":false,"command":"c","args":[],"started_at":0,)"
            R"("ended_at":null,"managed":{"id":"m1","name":null,"status":"running",)"
            R"("restart_count":2,"restart":{"policy":"on_failure","max_restarts":null,)"
            R"("initial_backoff_ms":500,"max_backoff_ms":30000},"health_check":{"type":"tcp",)"
            R"("port":8080,"path":null,"initial_delay_ms":5000,"interval_ms":1000,)"
            R"("timeout_ms":500,"failure_threshold":3},"health_status":"healthy",)"
            R"("consecutive_health_failures":0,"last_exit":{"exit_code":null,"signal":null,)"
            R"("oom_killed":false,"ended_at":null},"last_error":null,)"
            R"("next_restart_at":{"a":2,"b":1}}})");
}

// An enumeration is its name, or an object whose one key is the name and
// whose value is null.
TEST(ProcessManagedRead, EnumerationsAsNamesOrUnitObjects) {
  // Covers the four enumeration fields of a managed process in their object form, one of them with
  // spaces inside the braces to show that whitespace there doesn't matter.
  auto got = decode_process_info_text(with_managed(
      R"({"id":"m1","status":{"backing_off":null},"restart_count":0,)"
      R"("restart":{"policy":{ "always" : null }},"health_status":{"unhealthy":null},)"
      R"("consecutive_health_failures":0,"health_check":{"type":{"tcp":null},"port":1}})"));
  ASSERT_TRUE(got) << fail_text(got.error());
  // Both optionals are checked before the lines below dereference them.
  ASSERT_TRUE(got->managed && got->managed->health_check);
  EXPECT_EQ(got->managed->status, ManagedProcessStatus::BackingOff);
  EXPECT_EQ(got->managed->restart.policy, RestartPolicy::Always);
  EXPECT_EQ(got->managed->health_status, ProcessHealthStatus::Unhealthy);
  EXPECT_EQ(got->managed->health_check->type, HealthCheckType::Tcp);

  struct Case {
    const char* policy;
    const char* error;  // PathError text
  };
  // The policy value starts at column 188: 61 characters before the managed object, 105 for its
  // brace and kManagedBase, and 21 for the restart and policy keys. So `{}` fails at its closing
  // brace in column 189, and `{"Always":null}` at the end of the key, 188 + 8 = 196. Names are
  // case-sensitive, the value must be null and not an empty object, and a second key is refused.
  const Case cases[] = {
      {R"({"always":5})", "invalid type: integer `5`, expected unit at line 1 column 199"},
      {R"({"always":{}})", "invalid type: map, expected unit at line 1 column 198"},
      {R"({"Always":null})",
       "unknown variant `Always`, expected one of `never`, `on_failure`, `always` at line 1 column 196"},
      {R"({"always":null,"never":null})", "expected value at line 1 column 201"},
      {R"({})", "expected value at line 1 column 189"},
      {R"({"always"})", "expected `:` at line 1 column 197"},
      {"null", "expected value at line 1 column 188"},
      {"[\"always\"]", "expected value at line 1 column 188"},
  };
  for (const auto& c : cases) {
    // The first closing brace ends restart and the second ends the managed object; with_managed
    // adds the outermost one.
    auto bad = decode_process_info_text(with_managed(
        std::string("{") + kManagedBase + R"(,"restart":{"policy":)" + c.policy + "}}"));
    ASSERT_FALSE(bad) << c.policy;
    // The path names the policy field whichever part of its value was wrong, even when the text is
    // not valid JSON, as with `{"always"}`.
    EXPECT_EQ(fail_text(bad.error()), std::string("managed.restart.policy: ") + c.error) << c.policy;
  }
}

TEST(ProcessManagedRead, Failures) {
  struct Case {
    std::string managed;
    const char* error_start;  // the path and the message before its position
  };
  // Left open on purpose: each case that uses it appends its own fields and the closing brace.
  const std::string base = std::string("{") + kManagedBase;
  // A bad value or a duplicate key is reported when it is met, before missing fields are looked
  // for. So `{"id":"m","status":5}` complains about status although restart_count and restart are
  // missing too. A missing field is reported with the path of the object that lacks it, not of the
  // field. 65536 is one above the largest u16.
  const Case cases[] = {
      {base + R"(,"restart":{"policy":"Always"}})",
       "managed.restart.policy: unknown variant `Always`, expected one of `never`, `on_failure`, "
       "`always`"},
      {base + R"(,"restart":{},"health_check":{"type":"udp","port":1}})",
       "managed.health_check.type: unknown variant `udp`, expected `http` or `tcp`"},
      {base + R"(,"restart":{},"health_check":{"type":"http","port":65536}})",
       "managed.health_check.port: invalid value: integer `65536`, expected u16"},
      {base + R"(,"restart":{},"last_exit":{"exit_code":1}})", "managed.last_exit: missing field `ended_at`"},
      {base + R"(,"restart":null})", "managed.restart: invalid type: null, expected struct RestartPolicyConfig"},
      {base + "}", "managed: missing field `restart`"},
      {base + R"(,"restart":{},"restart_count":1})", "managed: duplicate field `restart_count`"},
      {R"({"id":"m","status":"running","restart_count":-1})",
       "managed.restart_count: invalid value: integer `-1`, expected u32"},
      {R"({"id":"m","status":5})", "managed.status: expected value"},
  };
  for (const auto& c : cases) {
    auto got = decode_process_info_text(with_managed(c.managed));
    ASSERT_FALSE(got) << c.managed;
    // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
    // position at the end of the error text unchecked.
    EXPECT_EQ(fail_text(got.error()).rfind(c.error_start, 0), 0u)
        << c.managed << "\n  got: " << fail_text(got.error());
  }
}

TEST(ProcessInfoValue, SortedKeysSameContent) {
  auto a = decode_process_info_text(kMinimal);
  auto b = decode_process_info_text(with_managed(
      std::string("{") + kManagedBase + R"(,"restart":{"policy":"never","max_restarts":3}})"));
  ASSERT_TRUE(a && b);
  // No processes give an empty array, not null.
  EXPECT_EQ(json::to_string(process_info_to_value({})), "[]");
  std::vector<ProcessInfo> list{*a, *b};
  // The value form sorts keys at every level, while encode_process_info keeps field order: here
  // args comes first and pid near the end. The content is the same, with defaults filled in and
  // null for what is absent.
  EXPECT_EQ(json::to_string(process_info_to_value(list)),
            R"([{"args":[],"command":"sh","ended_at":null,"exit_code":null,"handle":null,)"
            R"("managed":null,"oom_killed":false,"pid":7,"signal":null,"started_at":"t0",)"
            R"("status":"running","stdin_writable":false},)"
            R"({"args":[],"command":"c","ended_at":null,"exit_code":null,"handle":null,)"
            R"("managed":{"consecutive_health_failures":0,"health_check":null,)"
            R"("health_status":"healthy","id":"m1","last_error":null,"last_exit":null,)"
            R"("name":null,"next_restart_at":null,"restart":{"initial_backoff_ms":500,)"
            R"("max_backoff_ms":30000,"max_restarts":3,"policy":"never"},"restart_count":2,)"
            R"("status":"running"},"oom_killed":false,"pid":1,"signal":null,"started_at":0,)"
            R"("status":"s","stdin_writable":false}])");
}

TEST(ProcessResponses, ListAndSignal) {
  // Unknown keys are ignored in the response just as in a process record.
  auto empty = decode_list_processes_text(R"({"processes":[],"extra":1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->processes.empty());
  auto missing = decode_list_processes_text("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fail_text(missing.error()), "missing field `processes` at line 1 column 2");
  // The path carries the index of the list item. pid has the wrong type and fails before the other
  // missing fields of the item are noticed.
  auto bad_item = decode_list_processes_text(R"({"processes":[{"pid":"x"}]})");
  ASSERT_FALSE(bad_item);
  EXPECT_EQ(fail_text(bad_item.error()).rfind("processes[0].pid: invalid type", 0), 0u)
      << fail_text(bad_item.error());

  auto f = decode_send_signal_text(R"({"success":false})");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->success);
  EXPECT_EQ(encode_send_signal_response(*f), R"({"success":false})");
  // Encodes a response built in code, so the writer is also tested without a decode before it.
  EXPECT_EQ(encode_send_signal_response({true}), R"({"success":true})");
  auto no_success = decode_send_signal_text("{}");
  ASSERT_FALSE(no_success);
  EXPECT_EQ(fail_text(no_success.error()), "missing field `success` at line 1 column 2");
}

TEST(OutputRecords, SnapshotKeptAsSent) {
  // line_count is 5 though only two lines are sent: it is carried over as it came and not
  // recomputed from the list.
  auto got = decode_output_response_text(R"({"pid":7,"lines":["a","b"],"line_count":5})");
  ASSERT_TRUE(got);
  EXPECT_EQ(encode_output_response(*got), R"({"pid":7,"lines":["a","b"],"line_count":5})");
  // An exponent makes a number floating point, so 1e3 is refused for an integer field although its
  // value is whole.
  auto bad = decode_output_response_text(R"({"pid":7,"lines":["a"],"line_count":1e3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fail_text(bad.error()).rfind("line_count: invalid type: floating point", 0), 0u);
}

TEST(OutputRecords, EventDecoding) {
  struct Case {
    const char* data;
    const char* encoded;  // null: does not decode
  };
  // Event text is read more strictly than a response body: anything but whitespace after the
  // object makes it fail, so `{...} {}` is refused where a body would ignore the tail. line and
  // timestamp are required, though timestamp may be null; stream may be absent and is then written
  // as null.
  const Case cases[] = {
      {"ping", nullptr},
      {"", nullptr},
      {"{}", nullptr},
      {R"({"line":"x"})", nullptr},
      {R"({"line":"x","timestamp":1} {})", nullptr},
      {R"({"line":"x","line":"y","timestamp":1})", nullptr},
      {R"({"line":"x","timestamp":null})", R"({"line":"x","timestamp":null,"stream":null})"},
      {R"({"line":"x","timestamp":5,"stream":"stdout","extra":1})",
       R"({"line":"x","timestamp":5,"stream":"stdout"})"},
      {" \t\r\n{\"line\":\"x\",\"timestamp\":{\"b\":1,\"a\":0},\"stream\":null}\n",
       R"({"line":"x","timestamp":{"a":0,"b":1},"stream":null})"},
  };
  for (const auto& c : cases) {
    auto got = decode_output_event(c.data);
    // Tells the two kinds of case apart; a null must not reach the string comparison below.
    if (!c.encoded) {
      EXPECT_FALSE(got) << c.data;
    } else {
      ASSERT_TRUE(got) << c.data << ": " << got.error().text();
      EXPECT_EQ(encode_output_event(*got), c.encoded);
    }
  }
  std::string owned = "[";
  // This overload appends to the caller's string and keeps what is there, as the leading bracket
  // shows. A default-constructed json::Value is written as null.
  encode_output_event(OutputEvent{"a\n\"b\"", json::Value(), std::nullopt}, owned);
  EXPECT_EQ(owned, R"([{"line":"a\n\"b\"","timestamp":null,"stream":null})");
}

// An event passed on unchanged must be byte for byte what decoding and
// writing it gives; every other one still goes through the record.
TEST(OutputRecords, EventsPassedOnAsTheyCame) {
  struct Case {
    const char* data;
    bool passed;
  };
  // To pass, an event needs all three keys in written order, with no extra keys, no spaces and no
  // trailing text, and its strings and numbers spelled as the writer spells them, so 1.5 passes
  // and 1.50 does not. The check may refuse more than it must: an object as timestamp is turned
  // down even with one key, where writing it again would give the same bytes.
  const Case cases[] = {
      {R"({"line":"output line 7","timestamp":1700000000007,"stream":"stdout"})", true},
      {R"({"line":"a\n\"b\"\u001b[0m","timestamp":null,"stream":null})", true},
      {R"({"line":"x","timestamp":"2026-01-01T00:00:00Z","stream":"stderr"})", true},
      {R"({"line":"x","timestamp":1.5,"stream":"stdout"})", true},
      {R"({"line":"x","timestamp":null})", false},
      {R"({"line":"x","timestamp":5,"stream":"stdout","extra":1})", false},
      {R"({"line":"x","timestamp":{"b":1,"a":0},"stream":null})", false},
      {R"({"line":"x","timestamp":{"a":0},"stream":null})", false},
      {R"({"line":"x", "timestamp":5,"stream":"stdout"})", false},
      {R"({"stream":"stdout","line":"x","timestamp":5})", false},
      {R"({"line":"\u00e9","timestamp":5,"stream":"stdout"})", false},
      {R"({"line":"x","timestamp":1.50,"stream":"stdout"})", false},
      {R"({"line":"x","timestamp":5,"stream":"stdout"} )", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_event_in_written_form(c.data), c.passed) << c.data;
    auto got = decode_output_event(c.data);
    ASSERT_TRUE(got) << c.data;
    // Checked in one direction only. A wrong yes would send different bytes, while a wrong no
    // merely costs a decode and an encode.
    if (c.passed) EXPECT_EQ(encode_output_event(*got), c.data);
  }
}

TEST(RunEvents, Classification) {
  // The order matters: the check below compares these numbers with the variant index plus one, so
  // Started, Output and Exited must follow the order of the event's alternatives. Skip takes 0,
  // which no index maps to.
  enum Kind { Skip, Started, Output, Exited };
  struct Case {
    const char* data;
    Kind kind;
    const char* encoded;
  };
  // The keys present decide the kind, tried in the order started, output, exited: pid with
  // started_at wins over line with timestamp, which wins over exit_code. An exit needs a non-null
  // exit_code or signal; oom_killed alone is not enough. Wrong types, duplicate keys and text
  // after the object give no event.
  const Case cases[] = {
      {R"({"pid":42,"started_at":"t0"})", Started, R"({"pid":42,"started_at":"t0"})"},
      {R"({"line":"hi","timestamp":1,"stream":"stdout"})", Output,
       R"({"line":"hi","timestamp":1,"stream":"stdout"})"},
      {R"({"exit_code":0})", Exited, R"({"exit_code":0,"signal":null,"oom_killed":false})"},
      {R"({"exit_code":null,"signal":9})", Exited, R"({"exit_code":null,"signal":9,"oom_killed":false})"},
      {R"({"signal":15})", Exited, R"({"exit_code":null,"signal":15,"oom_killed":false})"},
      {R"({"exit_code":null,"signal":null,"oom_killed":true})", Skip, nullptr},
      {R"({"pid":42})", Skip, nullptr},
      {R"({"event":"heartbeat"})", Skip, nullptr},
      {R"({})", Skip, nullptr},
      {"not json", Skip, nullptr},
      {"", Skip, nullptr},
      {R"({"exit_code":1} x)", Skip, nullptr},
      {R"({"pid":1,"started_at":null,"line":"x","timestamp":2})", Started,
       R"({"pid":1,"started_at":null})"},
      {R"({"line":"x","timestamp":3,"exit_code":1})", Output,
       R"({"line":"x","timestamp":3,"stream":null})"},
      {R"({"pid":"42","started_at":1})", Skip, nullptr},
      {R"({"exit_code":1.5})", Skip, nullptr},
      {R"({"exit_code":1,"exit_code":2})", Skip, nullptr},
      {R"({"pid":7,"started_at":{"z":0,"a":1}})", Started, R"({"pid":7,"started_at":{"a":1,"z":0}})"},
  };
  for (const auto& c : cases) {
    auto got = decode_run_process_event(c.data);
    if (c.kind == Skip) {
      EXPECT_FALSE(got) << c.data;
      // Skipped cases have no expected text and no event to look into.
      continue;
    }
    ASSERT_TRUE(got) << c.data;
    // Started has index 0 and Kind 1, hence the plus one.
    EXPECT_EQ(static_cast<int>(got->event.index()) + 1, static_cast<int>(c.kind)) << c.data;
    EXPECT_EQ(encode_run_process_event(*got), c.encoded);
  }
}

TEST(DirectoryRecords, ReadAndWrite) {
  // The last entry uses the positional form, which may be mixed with objects in one list. A size
  // may be negative, modified_at takes any JSON value, and the text after the closing brace is
  // ignored.
  auto got = decode_list_directory_text(
      R"({"path":"/w","entries":[{"name":"a","is_dir":true,"size":null,"x":[1]},)"
      R"({"name":"b","is_dir":false,"size":-3,"modified_at":17},)"
      R"({"name":"c","is_dir":false,"modified_at":{"y":1,"x":2}},)"
      R"(["d",false,4,"2024"]]}  more)");
  ASSERT_TRUE(got) << fail_text(got.error());
  EXPECT_EQ(encode_list_directory_response(*got),
            R"({"path":"/w","entries":[{"name":"a","is_dir":true,"size":null,"modified_at":null},)"
            R"({"name":"b","is_dir":false,"size":-3,"modified_at":17},)"
            R"({"name":"c","is_dir":false,"size":null,"modified_at":{"x":2,"y":1}},)"
            R"({"name":"d","is_dir":false,"size":4,"modified_at":"2024"}]})");

  struct Case {
    const char* text;
    const char* error_start;
  };
  // Indexes count from 0, so the bad size in the fourth entry is at entries[3]. The repeated path
  // is reported although entries is missing too, because duplicates are found while reading.
  const Case cases[] = {
      {R"({"path":"/"})", "missing field `entries`"},
      {R"({})", "missing field `path`"},
      {R"({"path":"/","entries":[{"name":"a","is_dir":true},{"name":"b","is_dir":true},)"
       R"({"name":"c","is_dir":true},{"name":"d","is_dir":true,"size":1.5}]})",
       "entries[3].size: invalid type: floating point `1.5`, expected i64"},
      {R"({"path":"/","entries":[{"is_dir":true}]})", "entries[0]: missing field `name`"},
      {R"({"path":"/","entries":[["a"]]})",
       "entries[0]: invalid length 1, expected struct DirectoryEntry with 4 elements"},
      {R"({"path":"/","path":"/"})", "duplicate field `path`"},
  };
  for (const auto& c : cases) {
    auto bad = decode_list_directory_text(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(fail_text(bad.error()).rfind(c.error_start, 0), 0u)
        << c.text << "\n  got: " << fail_text(bad.error());
  }
}

TEST(DaemonRecords, InfoAndHealth) {
  auto info = decode_daemon_info_text(
      R"({"version":"1.2","uptime_secs":5,"running_processes":-1,"total_processes":9,"x":0})");
  ASSERT_TRUE(info);
  // Counts are signed and not range-checked, so -1 comes through unchanged. The unknown key is
  // dropped.
  EXPECT_EQ(encode_daemon_info(*info),
            R"({"version":"1.2","uptime_secs":5,"running_processes":-1,"total_processes":9})");
  struct Case {
    const char* text;
    const char* error_start;
  };
  // 9223372036854775808 is one above the largest i64, so it is an invalid value, while 12.5 is an
  // invalid type.
  const Case info_cases[] = {
      {R"({"version":"1","uptime_secs":12.5,"running_processes":0,"total_processes":0})",
       "uptime_secs: invalid type: floating point `12.5`, expected i64"},
      {R"({"version":"1","uptime_secs":9223372036854775808,"running_processes":0,"total_processes":0})",
       "uptime_secs: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"version":"1"})", "missing field `uptime_secs`"},
      {R"(["1",1,2])", "invalid length 3, expected struct DaemonInfo with 4 elements"},
  };
  for (const auto& c : info_cases) {
    auto bad = decode_daemon_info_text(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(fail_text(bad.error()).rfind(c.error_start, 0), 0u)
        << c.text << "\n  got: " << fail_text(bad.error());
  }

  auto unhealthy = decode_health_response_text(R"({"healthy":false})");
  ASSERT_TRUE(unhealthy);
  EXPECT_EQ(encode_health_response(*unhealthy), R"({"healthy":false})");
  // A record with a single field can be sent as an array of one.
  auto positional = decode_health_response_text("[true]");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->healthy);
  // Uses the same Case struct as the daemon info cases. The length error says "1 element" here, in
  // the singular, against "4 elements" above.
  const Case health_cases[] = {
      {"{}", "missing field `healthy`"},
      {R"({"healthy":"yes"})", "healthy: invalid type: string \"yes\", expected a boolean"},
      {"[]", "invalid length 0, expected struct HealthResponse with 1 element"},
      {"5", "invalid type: integer `5`, expected struct HealthResponse"},
  };
  for (const auto& c : health_cases) {
    auto bad = decode_health_response_text(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(fail_text(bad.error()).rfind(c.error_start, 0), 0u)
        << c.text << "\n  got: " << fail_text(bad.error());
  }
}

TEST(BlobSign, RequestBodies) {
  struct Case {
    BlobSignRequest request;
    const char* body;
  };
  // An absent multipart_hint is left out of the body altogether, unlike the process records, which
  // write null. The kind comes first in both target and op, followed by the fields of the chosen
  // alternative.
  const Case cases[] = {
      {{{BlobSignTarget::Blob{"s3://b/k"}}, {BlobSignOp::GetBlob{}}},
       R"({"target":{"kind":"blob","uri":"s3://b/k"},"op":{"kind":"get_blob"}})"},
      {{{BlobSignTarget::Artifact{"snap/x"}}, {BlobSignOp::PutArtifact{}}},
       R"({"target":{"kind":"artifact","rel_path":"snap/x"},"op":{"kind":"put_artifact"}})"},
      {{{BlobSignTarget::Artifact{"a"}}, {BlobSignOp::PutArtifact{MultipartHint{3, 67108864}}}},
       R"({"target":{"kind":"artifact","rel_path":"a"},"op":{"kind":"put_artifact",)"
       R"("multipart_hint":{"max_parts":3,"part_size_bytes":67108864}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_blob_sign_request(c.request), c.body);
}

TEST(FreeValues, SortedAndFirstValueOnly) {
  // When a key is repeated the last value wins, so b ends up as 4. This differs from the records
  // above, which refuse duplicates. Sorting also reaches objects inside arrays.
  auto v = decode_json_value_text(R"( {"b":1,"c":{"y":0,"x":1},"a":[{"k":2,"j":3}],"b":4} tail)");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"({"a":[{"j":3,"k":2}],"b":4,"c":{"x":1,"y":0}})");
  // Text after the first value is ignored, but the value itself must be complete.
  auto bad = decode_json_value_text("{\"a\":");
  EXPECT_FALSE(bad);
}

}  // namespace
