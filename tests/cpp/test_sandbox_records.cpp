// Reading rules and text/list forms of the sandbox API records.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/writer.h"
#include "sandbox_record.h"
#include "sandboxes/sandbox_readers.h"
#include "sandboxes/sandbox_writers.h"
#include "sandboxes/sandbox_written_forms.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
using cloud::testing::sandbox_record;

// A bare member without enclosing braces, so it can be spliced into several object literals.
// `cpus` is the integer 1 here, while the writers give it back as `1.0`.
constexpr const char* kRes = R"("resources":{"cpus":1,"memory_mb":512,"disk_mb":1024})";

// Builds the text of a sandbox record from four fixed members plus `extra`, which must be raw JSON
// members without a leading comma. `extra` goes in after the fixed ones, so naming one of them
// again, as `"status":"again"` does, produces a repeated key rather than an override.
std::string sandbox(const std::string& extra) {
  std::string s = std::string(R"({"sandbox_id":"sb-1","namespace":"ns","status":"running",)") + kRes;
  // The comma depends on `extra`, because JSON allows none before the closing brace.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Takes the bare message out of a failed result, leaving off any path or text position. It serves
// two error shapes: one that wraps an inner `error` next to a path, and one that holds `message`
// directly. A result that unexpectedly succeeded is recorded as a test failure and gives an empty
// string.
template <class R>
std::string error_message(const R& r) {
  EXPECT_FALSE(r.has_value());
  // EXPECT_FALSE records the failure but lets execution go on, so this return is what keeps
  // `error()` from being called on a result that holds a value.
  if (r.has_value()) return "";
  // The choice has to be made at compile time: an ordinary `if` would compile both branches for
  // each `R`, and one of them names a member that the error type lacks.
  if constexpr (requires { r.error().error; })
    return r.error().error.message;
  else
    return r.error().message;
}

// sandbox("") has the shared record's id, namespace, status and resources, the
// rest left out: written, it is that record.
TEST(SandboxInfoRead, MinimalRecordWritesAll22Keys) {
  // The text has four members and an integer `cpus`; the expected record has the full set of keys,
  // so this covers both the nulls and defaults filled in by the writer and the change from `1` to
  // `1.0`.
  auto s = deserialize_sandbox_info(sandbox(""));
  // The streamed `error()` is evaluated only when the assertion fails, so it is not touched on
  // success. ASSERT also ends the test before `*s` could be dereferenced without a value.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(sandbox_info_to_json(*s), sandbox_record());
}

// A body handed on as it came must be byte for byte what reading and
// writing it gives; any other goes through the record.
TEST(SandboxInfoWrite, BodiesAlreadyInWrittenFormPassUnchanged) {
  // The second half of each pair is raw JSON, which is why strings carry their own quotes. `cpus`
  // has to be spelled `2.0` here, as the plain `2` is one of the spellings the cases below expect
  // to be turned down.
  const std::string full = sandbox_record({
      {"image", R"("python:3.11")"},
      {"resources", R"({"cpus":2.0,"memory_mb":4096,"disk_mb":10240})"},
      {"timeout_secs", "3600"},
      {"entrypoint", R"(["sh","-c"])"},
      {"network_policy", R"({"allow_internet_access":true,"allow_out":["a"],"deny_out":[]})"},
      {"error_details", R"("boom")"},
      {"created_at", R"("2026-01-01T00:00:00Z")"},
      {"terminated_at", "1700000000"},
      {"name", R"("bench")"},
      {"exposed_ports", "[80,8080]"},
  });
  // Copies `full` and swaps the first occurrence of `from` for `to`. If the fragment is absent the
  // expectation fails, so a change in the record's spelling cannot leave a case testing the
  // unmodified body without notice.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = full;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // `passed` says whether the body counts as already written, not whether it is valid: each body
  // here must also read without error.
  struct Case {
    const char* what;
    std::string body;
    bool passed;
  } cases[] = {
      {"every field in the writer's form", full, true},
      {"the minimal written record", sandbox_info_to_json(*deserialize_sandbox_info(sandbox(""))), true},
      {"an integer where the writer writes a float", with("\"cpus\":2.0", "\"cpus\":2"), false},
      {"the alias of the id", with("\"sandbox_id\"", "\"id\""), false},
      {"a member left out", with("\"pool_id\":null,", ""), false},
      {"an unknown member", with("\"pool_id\":null,", "\"pool_id\":null,\"extra\":1,"), false},
      {"an object value (its keys are sorted)", with("\"error_details\":\"boom\"", "\"error_details\":{\"b\":1,\"a\":2}"), false},
      {"a mount (written without its false flags)",
       with("\"file_systems\":[]", R"("file_systems":[{"file_system_id":"f","mount_path":"/m","read_only":false,"prefetch":false,"snapshot_id":null,"owner":null}])"),
       false},
      {"white space", with("\"status\":\"running\"", "\"status\": \"running\""), false},
      {"a trailing newline", full + "\n", false},
  };
  // Checks the two halves of the rule together: the verdict on the raw text, and that the reader
  // accepts the same text. A body that is turned down is still good input; it just has to take the
  // longer way through the record.
  for (const auto& c : cases) {
    EXPECT_EQ(json::in_written_form<SandboxInfo>(c.body), c.passed) << c.what;
    auto read = deserialize_sandbox_info(c.body);
    ASSERT_TRUE(read) << c.what << ": " << read.error().text();
    // Equality is demanded for accepted bodies, since those are the ones that may be handed on
    // without rewriting. If `"cpus":2` were accepted, the caller would get `2` where the writer
    // gives `2.0`.
    if (c.passed) EXPECT_EQ(sandbox_info_to_json(*read), c.body) << c.what;
  }
}

// Pins the exact wording and the order of checks. With both `status` and `resources` absent,
// `status` is the one reported. `id` is an alias of `sandbox_id`, so giving both is a duplicate in
// either order, and the message uses the main name. A repeated key is refused before its value is
// looked at: `"resources":null` added to a complete record is a duplicate, while the same null as
// the sole `resources` is a type error.
TEST(SandboxInfoRead, Failures) {
  struct Case {
    std::string text;
    // Compared without the path, since `error_message` returns the inner message alone.
    std::string message;
  } cases[] = {
      {R"({"namespace":"ns","status":"s",)" + std::string(kRes) + "}",
       "missing field `sandbox_id`"},
      {R"({"sandbox_id":"a","namespace":"ns"})", "missing field `status`"},
      {R"({"sandbox_id":"a","namespace":"ns","status":"s"})", "missing field `resources`"},
      {sandbox(R"("id":"x")"), "duplicate field `sandbox_id`"},
      {R"({"id":"x","sandbox_id":"a","namespace":"ns","status":"s",)" + std::string(kRes) + "}",
       "duplicate field `sandbox_id`"},
      {sandbox(R"("status":"again")"), "duplicate field `status`"},
      {sandbox(R"("allow_unauthenticated_access":null)"),
       "invalid type: null, expected a boolean"},
      {sandbox(R"("file_systems":null)"), "invalid type: null, expected a sequence"},
      {sandbox(R"("exposed_ports":[65536])"), "invalid value: integer `65536`, expected u16"},
      {sandbox(R"("exposed_ports":[-1])"), "invalid value: integer `-1`, expected u16"},
      {sandbox(R"("timeout_secs":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {sandbox(R"("timeout_secs":30.0)"), "invalid type: floating point `30.0`, expected i64"},
      {sandbox(R"("resources":null)"), "duplicate field `resources`"},
      {R"({"sandbox_id":"a","namespace":"ns","status":"s","resources":null})",
       "invalid type: null, expected struct ContainerResourcesInfo"},
      {"\"text\"", "invalid type: string \"text\", expected struct SandboxInfo"},
      {"null", "invalid type: null, expected struct SandboxInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(deserialize_sandbox_info(c.text)), c.message) << c.text;
}

// The first mount is complete and the second lacks `mount_path`, so the index in the path has to
// be 1. The path ends at the object that lacks the member, as there is no value for the member
// itself to point to.
TEST(SandboxInfoRead, ErrorCarriesPathOfFailingValue) {
  auto r = deserialize_sandbox_info(
      sandbox(R"("file_systems":[{"file_system_id":"f","mount_path":"/m"},{"file_system_id":"g"}])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.message, "missing field `mount_path`");
  EXPECT_EQ(r.error().path.to_string(), "file_systems[1]");
}

// One body gathers the lenient rules: the alias, nulls for optional members, a negative timeout,
// and unknown members, including a nested one that must be skipped as a whole. Keys match by exact
// spelling, so `Status` and `exposed_ports2` count as unknown and neither overrides nor duplicates
// the real members.
TEST(SandboxInfoRead, AliasDefaultsNullsAndUnknownKeys) {
  auto s = deserialize_sandbox_info(
      R"({"id":"x","namespace":"ns","status":"pending",)" + std::string(kRes) +
      R"(,"image":null,"exposed_ports":null,"timeout_secs":-1,"extra":{"a":[1,{"b":2}]},)"
      R"("Status":"ignored","created_at":"2024-01-01","terminated_at":17,)"
      R"("error_details":{"b":1,"a":{"z":1,"c":2},"b":3},"exposed_ports2":[1]})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->sandbox_id, "x");
  EXPECT_EQ(s->status, "pending");
  EXPECT_FALSE(s->image);
  // Null reads as absent here, unlike for `file_systems` and `allow_unauthenticated_access`, where
  // the failure cases above expect a type error.
  EXPECT_FALSE(s->exposed_ports);
  EXPECT_EQ(s->timeout_secs, -1);
  auto text = sandbox_info_to_json(*s);
  // A record read through the alias is written under `sandbox_id`, so the alias does not survive a
  // round trip.
  EXPECT_EQ(text.find("\"id\""), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find(R"("timeout_secs":-1)"), std::string::npos);
  // The timestamps keep the JSON type they came with: one stays a string and the other a number,
  // with no conversion to a common form.
  EXPECT_NE(text.find(R"("created_at":"2024-01-01","terminated_at":17)"), std::string::npos);
  // Objects in JSON-valued members come out sorted, a repeated key keeping its last value.
  EXPECT_NE(text.find(R"("error_details":{"a":{"c":2,"z":1},"b":3})"), std::string::npos);
}

// The same record has two output forms. `sandbox_info_to_json` writes members in a fixed field
// order, while `sandbox_info_to_value` followed by `json::to_string` gives them sorted by name, in
// nested objects too.
TEST(SandboxInfoWrite, TextFormKeepsFieldOrderAndListFormSortsKeys) {
  // The policy gives just `deny_out` and the mount sets one of its two flags, so the output shows
  // which defaults are filled in and which are left out. The ports are the two ends of the u16
  // range.
  auto s = deserialize_sandbox_info(sandbox(
      R"("network_policy":{"deny_out":["d"]},"exposed_ports":[0,65535],"entrypoint":["sh","-c"],)"
      R"("file_systems":[{"file_system_id":"f","mount_path":"/m","read_only":true,"owner":"1:2"}],)"
      R"("allow_unauthenticated_access":true,"name":"n\u0001\"q")"));
  ASSERT_TRUE(s) << s.error().text();
  auto text = sandbox_info_to_json(*s);
  // The absent policy members come back as `true` and an empty list: a policy is written in full,
  // even when it was read from a partial object.
  EXPECT_NE(text.find(R"("entrypoint":["sh","-c"],"network_policy":{"allow_internet_access":true,"allow_out":[],"deny_out":["d"]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("name":"n\u0001\"q")"), std::string::npos);
  EXPECT_NE(text.find(R"("allow_unauthenticated_access":true,"exposed_ports":[0,65535])"),
            std::string::npos);
  // `prefetch` and `snapshot_id` are missing from the output because a mount leaves out false
  // flags and unset members, whereas the sandbox record writes unset members as null.
  EXPECT_NE(text.find(R"("file_systems":[{"file_system_id":"f","mount_path":"/m","read_only":true,"owner":"1:2"}])"),
            std::string::npos);

  // Two copies of one record, so that the separator between elements is covered as well.
  std::vector<SandboxInfo> list{*s, *s};
  auto listed = json::to_string(sandbox_info_to_value(list));
  // The sorting reaches nested objects: `disk_mb` now precedes `memory_mb`, and the mount has
  // `owner` before `read_only`, the reverse of the text form above.
  std::string one =
      R"({"allow_unauthenticated_access":true,"created_at":null,"entrypoint":["sh","-c"],)"
      R"("error_details":null,"exposed_ports":[0,65535],)"
      R"("file_systems":[{"file_system_id":"f","mount_path":"/m","owner":"1:2","read_only":true}],)"
      R"("image":null,"ingress_endpoint":null,"name":"n\u0001\"q","namespace":"ns",)"
      R"("network_policy":{"allow_internet_access":true,"allow_out":[],"deny_out":["d"]},)"
      R"("outcome":null,"pending_reason":null,"pool_id":null,)"
      R"("resources":{"cpus":1.0,"disk_mb":1024,"memory_mb":512},"routing_hint":null,)"
      R"("sandbox_id":"sb-1","sandbox_url":null,"status":"running","terminated_at":null,)"
      R"("termination_reason":null,"timeout_secs":null})";
  EXPECT_EQ(listed, "[" + one + "," + one + "]");
  // An empty vector still has to give an array, not null.
  EXPECT_EQ(json::to_string(sandbox_info_to_value(std::vector<SandboxInfo>{})), "[]");
}

// The reader returns the vector itself rather than the wrapping object. The wrapper's `sandboxes`
// member is required, though it may be empty, and other members are ignored.
TEST(SandboxList, ReadsListAnswer) {
  auto empty = deserialize_list_sandboxes(R"({"sandboxes":[],"other":5})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(error_message(deserialize_list_sandboxes("{}")), "missing field `sandboxes`");
  // The second entry lacks both `status` and `resources`. The first of the two is reported, and
  // the path names the entry at index 1.
  auto bad = deserialize_list_sandboxes(
      "{\"sandboxes\":[" + sandbox("") + R"(,{"sandbox_id":"b","namespace":"n"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.message, "missing field `status`");
  EXPECT_EQ(bad.error().path.to_string(), "sandboxes[1]");
  // The wrapper may also come as an array of its members, so `[]` fails on its length and not on
  // its type. `rfind(..., 0)` can match only at position 0, which makes this a starts-with check
  // that leaves the rest of the message open.
  EXPECT_EQ(error_message(deserialize_list_sandboxes("[]")).rfind("invalid length 0", 0), 0u);
}

// ---- mounts, resources, network policy ----

TEST(FileSystemMount, ReadAndWrite) {
  // Mounts are tested through a claim request, whose body here consists of nothing but the mount
  // list. False flags and nulls disappear on writing, and members come out in a fixed order
  // whatever order they were read in. Null is accepted for `owner` and `snapshot_id` but refused
  // for `read_only`.
  struct Case {
    std::string in;
    std::string out;  // written back, or the error message
    bool ok;
  } cases[] = {
      {R"({"file_system_id":"fs-1","mount_path":"/data","read_only":false,"prefetch":false,"snapshot_id":null})",
       R"({"file_system_id":"fs-1","mount_path":"/data"})", true},
      {R"({"owner":"o","snapshot_id":"s","prefetch":true,"read_only":true,"mount_path":"/m","file_system_id":"f","x":{"y":[1]}})",
       R"({"file_system_id":"f","mount_path":"/m","read_only":true,"prefetch":true,"snapshot_id":"s","owner":"o"})",
       true},
      {R"({"file_system_id":"f","mount_path":"/m","owner":null})",
       R"({"file_system_id":"f","mount_path":"/m"})", true},
      {R"({})", "missing field `file_system_id`", false},
      {R"({"file_system_id":"f"})", "missing field `mount_path`", false},
      {R"({"file_system_id":"f","mount_path":"/m","read_only":null})",
       "invalid type: null, expected a boolean", false},
      {R"({"file_system_id":"f","file_system_id":"g","mount_path":"/m"})",
       "duplicate field `file_system_id`", false},
      {R"(5)", "invalid type: integer `5`, expected struct FileSystemMount", false},
  };
  for (const auto& c : cases) {
    auto r = parse_claim_sandbox_request("{\"file_systems\":[" + c.in + "]}");
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      // Ensures the one mount was really stored before the written text is compared.
      ASSERT_EQ(r->file_systems.size(), 1u);
      EXPECT_EQ(claim_sandbox_body(*r), "{\"file_systems\":[" + c.out + "]}");
    } else {
      // The message is compared without the position in the text, so the wrapper added around
      // `c.in` does not affect the expected string.
      EXPECT_EQ(error_message(r), c.out) << c.in;
    }
  }
}

// The mounts come as c, a, b with paths /3, /1, /2, an order that sorting by either member would
// change. An absent list and a null list differ: the first reads as empty, the second is an error.
TEST(FileSystemMount, ListKeepsOrderAndRefusesNull) {
  auto r = parse_claim_sandbox_request(
      R"({"file_systems":[{"file_system_id":"c","mount_path":"/3"},{"file_system_id":"a","mount_path":"/1"},{"file_system_id":"b","mount_path":"/2"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(claim_sandbox_body(*r),
            R"({"file_systems":[{"file_system_id":"c","mount_path":"/3"},{"file_system_id":"a","mount_path":"/1"},{"file_system_id":"b","mount_path":"/2"}]})");
  EXPECT_EQ(error_message(parse_claim_sandbox_request(R"({"file_systems":null})")),
            "invalid type: null, expected a sequence");
  auto empty = parse_claim_sandbox_request("{}");
  ASSERT_TRUE(empty);
  // An empty list is not written at all, so an empty request gives an empty object.
  EXPECT_EQ(claim_sandbox_body(*empty), "{}");
  // The outer array is the request in its positional form and the inner one is its single value,
  // the mount list. The request therefore reads with no mounts.
  auto array_form = parse_claim_sandbox_request("[[]]");
  ASSERT_TRUE(array_form);
  EXPECT_TRUE(array_form->file_systems.empty());
}

// For `cpus` and `memory_mb`, exactly -1 is treated as not given: `-1` and `-1.0` vanish, while -2
// is written as it came. When nothing remains, the whole `resources` member is left out. An empty
// `gpus` list is kept as a value, whereas null counts as absent. The numeric edges are 4294967295,
// the largest u32, and 9223372036854775808, one more than the largest i64.
TEST(CreateSandboxResources, WrittenIntoCreationBody) {
  struct Case {
    std::string resources;
    std::string body;  // or the error message
    bool ok;
  } cases[] = {
      {R"({})", "{}", true},
      {R"({"cpus":2,"memory_mb":4096})", R"({"resources":{"cpus":2.0,"memory_mb":4096}})", true},
      {R"({"cpus":-1,"memory_mb":-1})", "{}", true},
      {R"({"cpus":-1.0,"memory_mb":-2})", R"({"resources":{"memory_mb":-2}})", true},
      {R"({"cpus":1.5})", R"({"resources":{"cpus":1.5}})", true},
      {R"({"cpus":0})", R"({"resources":{"cpus":0.0}})", true},
      {R"({"disk_mb":null,"gpus":null})", "{}", true},
      {R"({"gpus":[]})", R"({"resources":{"gpus":[]}})", true},
      {R"({"gpus":[{"model":"a100","count":4294967295}],"disk_mb":7})",
       R"({"resources":{"disk_mb":7,"gpus":[{"count":4294967295,"model":"a100"}]}})", true},
      {R"({"memory_mb":1.5})", "invalid type: floating point `1.5`, expected i64", false},
      {R"({"memory_mb":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", false},
      {R"({"disk_mb":-5})", "invalid value: integer `-5`, expected u64", false},
      {R"({"cpus":null})", "invalid type: null, expected f64", false},
      {R"({"gpus":[{}]})", "missing field `count`", false},
      {R"({"gpus":[{"count":4294967296,"model":"m"}]})",
       "invalid value: integer `4294967296`, expected u32", false},
      {R"(null)", "invalid type: null, expected struct CreateSandboxResources", false},
  };
  // `body` plays two roles: the expected creation body when `ok` is set, the expected message
  // otherwise.
  for (const auto& c : cases) {
    auto r = parse_create_sandbox_request("{\"resources\":" + c.resources + "}");
    if (c.ok) {
      ASSERT_TRUE(r) << c.resources << ": " << r.error().text();
      EXPECT_EQ(create_sandbox_body(*r), c.body) << c.resources;
    } else {
      EXPECT_EQ(error_message(r), c.body) << c.resources;
    }
  }
}
// In a sandbox record the three resource members are required, unlike in a creation request.
// Negative and fractional values are let through where the type allows them, so `disk_mb` may be
// -3, but an integer member refuses `1.0`. The policy may be null or empty; its own members may be
// left out but not null.
TEST(ContainerResourcesAndNetwork, ReadRules) {
  struct Case {
    std::string members;
    std::string message;  // empty: reads
  } cases[] = {
      {R"("resources":{"cpus":1,"memory_mb":2})", "missing field `disk_mb`"},
      {R"("resources":{})", "missing field `cpus`"},
      {R"("resources":{"cpus":0.5,"memory_mb":1,"disk_mb":-3})", ""},
      {R"("resources":{"cpus":1,"memory_mb":1.0,"disk_mb":1})",
       "invalid type: floating point `1.0`, expected i64"},
      {std::string(kRes) + R"(,"network_policy":{})", ""},
      {std::string(kRes) + R"(,"network_policy":null)", ""},
      {std::string(kRes) + R"(,"network_policy":{"allow_internet_access":null})",
       "invalid type: null, expected a boolean"},
      {std::string(kRes) + R"(,"network_policy":{"allow_out":null})",
       "invalid type: null, expected a sequence"},
      {std::string(kRes) + R"(,"network_policy":{"allow_out":[1]})",
       "invalid type: integer `1`, expected a string"},
      {std::string(kRes) + R"(,"network_policy":"x")",
       "invalid type: string \"x\", expected struct NetworkConfig"},
  };
  for (const auto& c : cases) {
    // The record is put together here rather than with `sandbox()`, because that helper already
    // includes `resources` and a case bringing its own would fail as a duplicate.
    auto r = deserialize_sandbox_info(R"({"sandbox_id":"a","namespace":"n","status":"s",)" +
                                      c.members + "}");
    if (c.message.empty())
      EXPECT_TRUE(r) << c.members << ": " << r.error().text();
    else
      EXPECT_EQ(error_message(r), c.message) << c.members;
  }
  // An empty policy object is not the same as no policy: it is written with its defaults, internet
  // access allowed and both lists empty.
  auto empty_policy = deserialize_sandbox_info(sandbox(R"("network_policy":{})"));
  ASSERT_TRUE(empty_policy);
  EXPECT_NE(sandbox_info_to_json(*empty_policy)
                .find(R"("network_policy":{"allow_internet_access":true,"allow_out":[],"deny_out":[]})"),
            std::string::npos);
}

// ---- request payloads ----

TEST(RequestPayloads, CreateSandboxRequest) {
  // Unset members are left out of the body, and so are empty mounts and empty resources, but an
  // explicit `"wait":false` is kept because it differs from not saying. The error texts here
  // include the position. For `{"name":"a","name":"b"}` column 18 is the closing quote of the
  // second key; for `{"max_pending_secs":-1}` column 22 is the last digit; for
  // `{"resources":null}` column 18 is the brace after the null.
  struct Case {
    std::string text;
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {"{}", "{}", true},
      {" \t\n{\"resources\":{}}\r\n ", "{}", true},
      {R"({"wait":false})", R"({"wait":false})", true},
      {R"({"wait":null})", "{}", true},
      {R"({"wait":true,"image":"py"})", R"({"image":"py","wait":true})", true},
      {R"({"file_systems":[]})", "{}", true},
      {R"({"timeout_secs":-5})", R"({"timeout_secs":-5})", true},
      {R"({"Image":"x","imagee":"y"})", "{}", true},
      {R"({"max_pending_secs":1,"wait":true,"file_systems":[{"file_system_id":"f","mount_path":"/m"}],)"
       R"("name":"n","snapshot_id":"s","network":{"allow_internet_access":false},"entrypoint":["a"],)"
       R"("timeout_secs":3,"resources":{"cpus":1},"image":"i"})",
       R"({"image":"i","resources":{"cpus":1.0},"timeout_secs":3,"entrypoint":["a"],)"
       R"("network":{"allow_internet_access":false,"allow_out":[],"deny_out":[]},"snapshot_id":"s",)"
       R"("name":"n","file_systems":[{"file_system_id":"f","mount_path":"/m"}],"wait":true,)"
       R"("max_pending_secs":1})",
       true},
      {"", "EOF while parsing a value at line 1 column 0", false},
      {"   ", "EOF while parsing a value at line 1 column 3", false},
      {"{} x", "trailing characters at line 1 column 4", false},
      {"5", "invalid type: integer `5`, expected struct CreateSandboxRequest at line 1 column 1",
       false},
      {R"({"resources":null})",
       "invalid type: null, expected struct CreateSandboxResources at line 1 column 18", false},
      {R"({"file_systems":null})", "invalid type: null, expected a sequence at line 1 column 21",
       false},
      {R"({"max_pending_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22", false},
      {R"({"timeout_secs":300.0})",
       "invalid type: floating point `300.0`, expected i64 at line 1 column 21", false},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", false},
  };
  for (const auto& c : cases) {
    auto r = parse_create_sandbox_request(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(create_sandbox_body(*r), c.body_or_error) << c.text;
    } else {
      // A fatal check, since the next line calls `error()` directly instead of going through the
      // guarded helper.
      ASSERT_FALSE(r) << c.text;
      // Uses `text()`, which adds the line and column to the message, so these cases also pin
      // where the parser had got to.
      EXPECT_EQ(r.error().text(), c.body_or_error) << c.text;
    }
  }
  // The helper puts its prefix before the same positioned text. Column 2 is the closing brace of
  // `{}`, the point at which the missing member is certain.
  EXPECT_EQ(invalid_payload_message(parse_get_sandbox_logs_request("{}").error()),
            "invalid JSON payload: missing field `sandbox_id` at line 1 column 2");
}

// For `network`, absent and null are two different requests and both must survive to the body. For
// the other three members null is the same as absent and is dropped. Through the array form, three
// values leave the network absent, while a fourth value of null is written out as null.
TEST(RequestPayloads, UpdateSandboxRequestKeepsNullNetworkApart) {
  struct Case {
    std::string text;
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {"{}", "{}", true},
      {R"({"network":null})", R"({"network":null})", true},
      {R"({"name":null,"allow_unauthenticated_access":null,"exposed_ports":null})", "{}", true},
      {R"({"network":{"deny_out":["x"]},"name":"n"})",
       R"({"name":"n","network":{"allow_internet_access":true,"allow_out":[],"deny_out":["x"]}})",
       true},
      {R"({"exposed_ports":[0,65535],"allow_unauthenticated_access":false})",
       R"({"allow_unauthenticated_access":false,"exposed_ports":[0,65535]})", true},
      {R"(["n",true,[80]])", R"({"name":"n","allow_unauthenticated_access":true,"exposed_ports":[80]})",
       true},
      // The array form needs its first three values; only the network may be left out.
      {R"([null,null,null,null])", R"({"network":null})", true},
      {R"(["n",true])", "invalid length 2, expected struct UpdateSandboxRequest with 4 elements",
       false},
      {"[]", "invalid length 0, expected struct UpdateSandboxRequest with 4 elements", false},
      {R"({"exposed_ports":[65536]})", "invalid value: integer `65536`, expected u16", false},
  };
  for (const auto& c : cases) {
    auto r = parse_update_sandbox_request(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(update_sandbox_body(*r), c.body_or_error) << c.text;
    } else {
      // Compared without the position, unlike the creation cases, so the expected strings end at
      // the message.
      EXPECT_EQ(error_message(r), c.body_or_error) << c.text;
    }
  }
}

// `sandbox_id`, `levels` and `process_ids` must be present, though the two lists may be empty. The
// remaining members are optional in the object form.
TEST(RequestPayloads, GetSandboxLogsRequest) {
  auto smallest = parse_get_sandbox_logs_request(R"({"sandbox_id":"s","levels":[],"process_ids":[]})");
  ASSERT_TRUE(smallest);
  EXPECT_TRUE(smallest->levels.empty());
  // Optional members at their edges: an empty token, a zero `head`, the largest u64 as `tail`, and
  // a null `body`.
  auto full = parse_get_sandbox_logs_request(
      R"({"sandbox_id":"s","levels":["warn","fatal"],"process_ids":["p"],"next_token":"","head":0,"tail":18446744073709551615,"body":null})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->levels, (std::vector{SandboxLogLevel::Warn, SandboxLogLevel::Fatal}));
  EXPECT_EQ(sandbox_log_level_code(SandboxLogLevel::Warn), 4);
  // An empty token stays a set value; were it turned into an absent one, this comparison with `""`
  // would fail.
  EXPECT_EQ(full->next_token, "");
  // The value is 2^64 - 1, which would not survive a detour through a signed 64-bit integer or a
  // double.
  EXPECT_EQ(full->tail, 18446744073709551615u);
  EXPECT_FALSE(full->body);
  // The values are taken by position: id, levels, process ids, token, `head`, `tail`, `body`. The
  // two nulls stand for the token and `head`, so the 5 has to land in `tail`; a reader that
  // skipped nulls would shift it.
  auto positional = parse_get_sandbox_logs_request(R"(["s",["info"],[],null,null,5,"b"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->levels, (std::vector{SandboxLogLevel::Info}));
  EXPECT_FALSE(positional->head);
  EXPECT_EQ(positional->tail, 5u);
  EXPECT_EQ(positional->body, "b");

  // Level names are matched case-sensitively, so `Warn` is unknown although `warn` is valid. A
  // number with an exponent counts as floating point even when it is whole, which is why `1e2` is
  // reported as `100.0`.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"sandbox_id":"s"})", "missing field `levels`"},
      {R"({"sandbox_id":"s","levels":null,"process_ids":[]})",
       "invalid type: null, expected a sequence"},
      {R"({"sandbox_id":"s","levels":["Warn"],"process_ids":[]})",
       "unknown variant `Warn`, expected one of `trace`, `debug`, `info`, `warn`, `error`, `fatal`"},
      {R"({"sandbox_id":"s","levels":[],"process_ids":[],"head":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"sandbox_id":"s","levels":[],"process_ids":[],"tail":1e2})",
       "invalid type: floating point `100.0`, expected u64"},
      // The array form holds all seven values, the optional ones included.
      {R"(["s",[],[]])", "invalid length 3, expected struct GetSandboxLogsRequest with 7 elements"},
      {R"(["s",[],[],null,1,2])",
       "invalid length 6, expected struct GetSandboxLogsRequest with 7 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_message(parse_get_sandbox_logs_request(c.text)), c.message) << c.text;
  // Parsing a single level by itself must give the same wording as parsing it inside a request.
  EXPECT_EQ(error_message(parse_sandbox_log_level("Warn")),
            "unknown variant `Warn`, expected one of `trace`, `debug`, `info`, `warn`, `error`, `fatal`");
}

// Covers both pool requests. `resources` is required and is written even when empty, unlike in a
// sandbox creation body, and a missing `timeout_secs` becomes 0 and is written as such.
TEST(RequestPayloads, PoolPayloads) {
  auto minimal = parse_create_pool_request(R"({"resources":{}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->timeout_secs, 0);
  EXPECT_EQ(create_pool_body(*minimal), R"({"resources":{},"timeout_secs":0})");

  // On creation a null network means the same as none, so the two requests must compare equal.
  auto null_net_create = parse_create_pool_request(R"({"resources":{},"network":null})");
  ASSERT_TRUE(null_net_create);
  EXPECT_EQ(*null_net_create, *minimal);

  // An update keeps the distinction that creation drops: the null is carried through to the body,
  // and an absent network is left out of it.
  auto null_net_update = parse_update_pool_request(R"({"resources":{},"network":null})");
  auto absent_net_update = parse_update_pool_request(R"({"resources":{}})");
  ASSERT_TRUE(null_net_update && absent_net_update);
  EXPECT_EQ(update_pool_body(*null_net_update), R"({"resources":{},"timeout_secs":0,"network":null})");
  EXPECT_EQ(update_pool_body(*absent_net_update), R"({"resources":{},"timeout_secs":0})");

  // Negative numbers are passed on unchanged for `warm_containers` and `timeout_secs`, and the
  // null `max_containers` is dropped. The members come in a shuffled order, so the fixed output
  // order is checked as well.
  auto full = parse_create_pool_request(
      R"({"network":{},"warm_containers":-2,"max_containers":null,"entrypoint":["e"],"timeout_secs":-3,"resources":{"memory_mb":8},"image":"i"})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(create_pool_body(*full),
            R"({"image":"i","resources":{"memory_mb":8},"timeout_secs":-3,"entrypoint":["e"],)"
            R"("warm_containers":-2,"network":{"allow_internet_access":true,"allow_out":[],"deny_out":[]}})");

  // One table serves both parsers. A null timeout is an error even though a missing one reads as
  // 0: the default applies to absence alone.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "missing field `resources`"},
      {R"({"resources":{},"timeout_secs":null})", "invalid type: null, expected i64"},
      {R"({"resources":{},"max_containers":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"("pool")", "invalid type: string \"pool\", expected struct Wire"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message(parse_create_pool_request(c.text)), c.message) << c.text;
    // Both parsers must agree on the wording, down to the struct name `Wire` in the last case, so
    // renaming that type changes a tested message.
    EXPECT_EQ(error_message(parse_update_pool_request(c.text)), c.message) << c.text;
  }
}

// ---- creation, claim and copy answers ----

TEST(CreationAnswers, ReadAndWrite) {
  // Unset members are left out of this answer rather than written as null, and the output order
  // does not follow the input order.
  auto minimal = deserialize_create_sandbox_response(R"({"status":"running","sandbox_id":"s","x":[1]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(create_sandbox_response_to_json(*minimal), R"({"sandbox_id":"s","status":"running"})");
  // All optional members are given in an order unlike the written one. The object in
  // `error_details` also gets its keys sorted.
  auto full = deserialize_create_sandbox_response(
      R"({"sandbox_id":"s","status":"st","error_details":{"z":1,"a":2},"termination_reason":"t","name":"n",)"
      R"("sandbox_url":"u","ingress_endpoint":"i","routing_hint":"h","reason":"r"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(create_sandbox_response_to_json(*full),
            R"({"sandbox_id":"s","status":"st","reason":"r","routing_hint":"h","ingress_endpoint":"i",)"
            R"("sandbox_url":"u","name":"n","termination_reason":"t","error_details":{"a":2,"z":1}})");
  EXPECT_EQ(error_message(deserialize_create_sandbox_response(R"({"sandbox_id":"s"})")),
            "missing field `status`");
  // A null counts as present, so the complaint is about its type and not about a missing member.
  EXPECT_EQ(error_message(deserialize_create_sandbox_response(R"({"sandbox_id":"s","status":null})")),
            "invalid type: null, expected a string");

  // `status` is accepted as another name for `state`, and the answer is written under `state` in
  // each case. With neither given, the state becomes `pending`.
  struct Accepted {
    std::string text;
    std::string out;
  } accepted[] = {
      {R"({"sandbox_id":"s"})", R"({"sandbox_id":"s","state":"pending"})"},
      {R"({"sandbox_id":"s","status":"running"})", R"({"sandbox_id":"s","state":"running"})"},
      {R"({"name":"n","sandbox_id":"s","state":"x","reason":"r","pending_reason":"p"})",
       R"({"sandbox_id":"s","name":"n","state":"x","pending_reason":"p","reason":"r"})"},
  };
  for (const auto& a : accepted) {
    auto r = deserialize_sandbox_accepted(a.text);
    ASSERT_TRUE(r) << a.text;
    EXPECT_EQ(sandbox_accepted_to_json(*r), a.out);
  }
  // Since both names feed one field, giving both is a duplicate, reported under the main name.
  EXPECT_EQ(error_message(deserialize_sandbox_accepted(R"({"sandbox_id":"s","state":"a","status":"b"})")),
            "duplicate field `state`");
  // The `pending` default covers a missing member but not a null one.
  EXPECT_EQ(error_message(deserialize_sandbox_accepted(R"({"sandbox_id":"s","state":null})")),
            "invalid type: null, expected a string");

  auto claim = deserialize_claim_sandbox_response(R"({"sandbox_id":"s","status":"running"})");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->claim_configuration_applied);
  // The acknowledgement flag belongs to the claim answer alone: `creation()` yields the plain
  // creation answer, whose written form has no trace of it.
  auto acked = deserialize_claim_sandbox_response(
      R"({"sandbox_id":"s","status":"running","claim_configuration_applied":true,"name":"n"})");
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->claim_configuration_applied, true);
  EXPECT_EQ(create_sandbox_response_to_json(acked->creation()),
            R"({"sandbox_id":"s","status":"running","name":"n"})");

  auto copy = deserialize_copy_sandbox_response(
      R"({"sandboxes":[{"sandbox_id":"c1","status":"s"}],"source_sandbox_id":"src"})");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy_sandbox_response_to_json(*copy),
            R"({"source_sandbox_id":"src","sandboxes":[{"sandbox_id":"c1","status":"s"}]})");
  // An empty list is written as `[]` here, because the member is required on reading; leaving it
  // out would give text that the same reader refuses, as the last check shows.
  auto none = deserialize_copy_sandbox_response(R"({"source_sandbox_id":"src","sandboxes":[]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(copy_sandbox_response_to_json(*none), R"({"source_sandbox_id":"src","sandboxes":[]})");
  EXPECT_EQ(error_message(deserialize_copy_sandbox_response(R"({"source_sandbox_id":"src"})")),
            "missing field `sandboxes`");
}

// ---- archived sandboxes ----

std::string archived(const std::string& extra) {
  // Reopens a finished sandbox record to add members such as `archived_at`. `extra` follows the
  // same convention as in `sandbox()`: raw members without a leading comma.
  std::string s = sandbox("");
  // Relies on the closing brace being the very last character of the text.
  s.pop_back();
  return s + (extra.empty() ? "" : "," + extra) + "}";
}

// `archived_at` is looked at before the sandbox members: `{"namespace":"n"}` lacks several of
// them, yet that one is reported. Once it is present, the rules of the plain sandbox record apply,
// alias included. There is no array form here, so `[]` is a type error and not a length error.
TEST(ArchivedSandbox, ReadRules) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"namespace":"n"})", "missing field `archived_at`"},
      {archived(R"("archived_at":1,"archived_at":1)"), "duplicate field `archived_at`"},
      {archived(R"("archived_at":-1)"), "invalid value: integer `-1`, expected u64"},
      {archived(R"("archived_at":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {archived(R"("archived_at":null)"), "invalid type: null, expected u64"},
      {archived(R"("archived_at":1,"id":"x")"), "duplicate field `sandbox_id`"},
      {R"({"archived_at":1,"sandbox_id":"a","namespace":"n"})", "missing field `status`"},
      {"[]", "invalid type: sequence, expected struct ArchivedSandboxInfo"},
      {R"("x")", "invalid type: string \"x\", expected struct ArchivedSandboxInfo"},
  };
  // The cases without a closing helper are complete texts of their own, since `archived()` would
  // supply the members they need to lack.
  for (const auto& c : cases)
    EXPECT_EQ(error_message(deserialize_archived_sandbox(c.text)), c.message) << c.text;
}

// The member comes first in the input and must still be written last, after the sandbox members.
TEST(ArchivedSandbox, WritesArchivedAtLast) {
  // The two ends of the u64 range, kept as strings so that the test itself does no number
  // conversion and the digits can be compared as they were given.
  for (std::string at : {"0", "18446744073709551615"}) {
    auto r = deserialize_archived_sandbox(
        R"({"archived_at":)" + at + R"(,"id":"x","namespace":"n","status":"s",)" + kRes +
        R"(,"unknown":{"a":1}})");
    ASSERT_TRUE(r) << r.error().text();
    auto text = archived_sandbox_to_json(*r);
    // Also shows the alias at work: `id` was read and `sandbox_id` is written.
    EXPECT_TRUE(text.starts_with(R"({"sandbox_id":"x","namespace":"n")")) << text;
    EXPECT_TRUE(text.ends_with(R"("file_systems":[],"archived_at":)" + at + "}")) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos);
  }
}

// Missing cursors are written as null, so the page object keeps the same three keys whether or not
// there are further pages.
TEST(ArchivedSandbox, Pages) {
  auto page = deserialize_archived_sandboxes_page(R"({"sandboxes":[]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(archived_sandboxes_page_to_json(*page),
            R"({"sandboxes":[],"prev_cursor":null,"next_cursor":null})");
  // `next_cursor` precedes the list in the input and follows it in the output, while the absent
  // `prev_cursor` appears as null between them.
  auto two = deserialize_archived_sandboxes_page(
      "{\"next_cursor\":\"n\",\"sandboxes\":[" + archived(R"("archived_at":5)") + "]}");
  ASSERT_TRUE(two) << two.error().text();
  auto text = archived_sandboxes_page_to_json(*two);
  EXPECT_TRUE(text.ends_with(R"("archived_at":5}],"prev_cursor":null,"next_cursor":"n"})")) << text;
  EXPECT_EQ(error_message(deserialize_archived_sandboxes_page(R"({"sandboxes":null})")),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_message(deserialize_archived_sandboxes_page(R"({})")), "missing field `sandboxes`");
  // The second entry has its `archived_at`, so reading gets as far as the sandbox members and
  // fails there on `status`. The path gives the index within the page.
  auto bad = deserialize_archived_sandboxes_page(
      "{\"sandboxes\":[" + archived(R"("archived_at":5)") +
      R"(,{"archived_at":1,"sandbox_id":"a","namespace":"n"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.message, "missing field `status`");
  EXPECT_EQ(bad.error().path.to_string(), "sandboxes[1]");
}

// ---- snapshots ----

TEST(Snapshots, ReadAndWrite) {
  // Leaves out the snapshot's id, so each case can supply it as `id`, as `snapshot_id`, as both,
  // or not at all.
  const std::string base = R"("namespace":"n","sandbox_id":"sb","status":"ok")";
  // Read through the alias and with an unknown member; the output uses the main name and writes
  // each unset member as null.
  auto minimal = deserialize_snapshot_info("{\"id\":\"snap\"," + base + ",\"later\":1}");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(snapshot_info_to_json(*minimal),
            R"({"snapshot_id":"snap","namespace":"n","sandbox_id":"sb","base_image":null,"status":"ok",)"
            R"("error":null,"snapshot_uri":null,"snapshot_format_version":null,"size_bytes":null,)"
            R"("rootfs_disk_bytes":null,"snapshot_type":null,"created_at":null})");
  // `size_bytes` accepts -1, whereas `rootfs_disk_bytes` is unsigned and refuses the same number
  // in the cases below.
  auto full = deserialize_snapshot_info("{\"snapshot_id\":\"snap\"," + base +
                                        R"(,"size_bytes":-1,"snapshot_type":"filesystem","created_at":12})");
  ASSERT_TRUE(full);
  auto text = snapshot_info_to_json(*full);
  EXPECT_NE(text.find(R"("size_bytes":-1,"rootfs_disk_bytes":null,"snapshot_type":"filesystem","created_at":12})"),
            std::string::npos);
  // The list form has the same members and values as the text form, with the keys sorted by name.
  EXPECT_EQ(json::to_string(snapshot_info_to_value(std::vector{*full})),
            R"([{"base_image":null,"created_at":12,"error":null,"namespace":"n","rootfs_disk_bytes":null,)"
            R"("sandbox_id":"sb","size_bytes":-1,"snapshot_format_version":null,"snapshot_id":"snap",)"
            R"("snapshot_type":"filesystem","snapshot_uri":null,"status":"ok"}])");

  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"id\":\"a\",\"snapshot_id\":\"b\"," + base + "}", "duplicate field `snapshot_id`"},
      {"{" + base + "}", "missing field `snapshot_id`"},
      {"{\"id\":\"a\"," + base + ",\"snapshot_type\":\"Filesystem\"}",
       "unknown variant `Filesystem`, expected `memory` or `filesystem`"},
      {"{\"id\":\"a\"," + base + ",\"rootfs_disk_bytes\":-1}",
       "invalid value: integer `-1`, expected u64"},
      {"1", "invalid type: integer `1`, expected struct SnapshotInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(deserialize_snapshot_info(c.text)), c.message) << c.text;

  // In this smaller answer `id` is not an alias: next to `snapshot_id` it is an unknown member and
  // is dropped, where the full snapshot record would report a duplicate.
  auto created = deserialize_create_snapshot_response(R"({"snapshot_id":"s","status":"p","id":"x"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(create_snapshot_response_to_json(*created), R"({"snapshot_id":"s","status":"p"})");
  EXPECT_EQ(error_message(deserialize_create_snapshot_response(R"({"snapshot_id":"s"})")),
            "missing field `status`");
  EXPECT_EQ(snapshot_body(SnapshotType::Memory), R"({"snapshot_type":"memory"})");
}

// ---- logs ----

TEST(Logs, ReadAndWrite) {
  // Left open without its closing brace, so that a case can append members before closing the
  // record. `logAttributes` is a string that happens to contain JSON, not an object.
  const std::string rec =
      R"({"timestamp":1,"uuid":"A1B2C3D4-0000-1111-2222-33334444AAAA","namespace":"n","application":"a",)"
      R"("body":"line","logAttributes":"{}")";
  auto page = deserialize_sandbox_logs_response("{\"logs\":[" + rec + ",\"level\":-1}]}");
  ASSERT_TRUE(page) << page.error().text();
  // The UUID is read in upper case and written in lower case. Unset single values come out as null
  // and unset lists as `[]`, but the absent `nextToken` is left out altogether.
  EXPECT_EQ(sandbox_logs_response_to_json(*page),
            R"({"logs":[{"timestamp":1,"uuid":"a1b2c3d4-0000-1111-2222-33334444aaaa","namespace":"n",)"
            R"("application":"a","sandboxId":null,"resourceAttributes":[],"body":"line","logAttributes":"{}",)"
            R"("allocations":[],"functionRuns":[],"level":-1,"retention":null}]})");
  auto with_token = deserialize_sandbox_logs_response(
      "{\"nextToken\":\"t\",\"logs\":[" + rec + R"(,"resourceAttributes":[["k","v"]],"sandboxId":"s","retention":127}]})");
  ASSERT_TRUE(with_token) << with_token.error().text();
  auto text = sandbox_logs_response_to_json(*with_token);
  EXPECT_TRUE(text.ends_with(R"("retention":127}],"nextToken":"t"})")) << text;
  EXPECT_NE(text.find(R"("sandboxId":"s","resourceAttributes":[["k","v"]])"), std::string::npos);
  // A null token has the same effect as a missing one, so the written page does not mention it.
  auto null_token = deserialize_sandbox_logs_response(R"({"logs":[],"nextToken":null})");
  ASSERT_TRUE(null_token);
  EXPECT_EQ(sandbox_logs_response_to_json(*null_token), R"({"logs":[]})");

  // `level` is a signed 8-bit number, so 200 lies beyond its maximum of 127. Resource attributes
  // must be pairs, and both one and three elements fail. The record with the UUID `nope` also
  // lacks later members, but the bad value is met first and decides the message.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"logs\":[" + rec + ",\"level\":200}]}", "invalid value: integer `200`, expected i8"},
      {"{\"logs\":[" + rec + ",\"level\":1.5}]}", "invalid type: floating point `1.5`, expected i8"},
      {"{\"logs\":[" + rec + ",\"allocations\":null}]}", "invalid type: null, expected a sequence"},
      {"{\"logs\":[" + rec + R"(,"resourceAttributes":[["a","b","c"]]}]})",
       "invalid length 3, expected a tuple of size 2"},
      {"{\"logs\":[" + rec + R"(,"resourceAttributes":[["a"]]}]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"logs":[{"timestamp":1,"uuid":"nope"}]})",
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 4"},
      {"{}", "missing field `logs`"},
      {"[]", "invalid length 0, expected struct SandboxLogsResponse with 2 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_message(deserialize_sandbox_logs_response(c.text)), c.message) << c.text;

  // Times may be negative and the count may reach the largest u64. `processPid` is a string
  // despite its numeric content and must keep its quotes when written.
  auto procs = deserialize_sandbox_log_processes(
      R"({"processes":[{"processId":"p","processPid":"12","processCommand":"c","processManagedId":"m",)"
      R"("processManagedName":"mn","firstSeen":-5,"lastSeen":6,"logCount":18446744073709551615}]})");
  ASSERT_TRUE(procs) << procs.error().text();
  EXPECT_EQ(sandbox_log_processes_to_json(*procs),
            R"({"processes":[{"processId":"p","processPid":"12","processCommand":"c","processManagedId":"m",)"
            R"("processManagedName":"mn","firstSeen":-5,"lastSeen":6,"logCount":18446744073709551615}]})");
  // The number 12 is refused as soon as it is read, before the missing members that would follow
  // could be reported.
  EXPECT_EQ(error_message(deserialize_sandbox_log_processes(
                R"({"processes":[{"processId":"p","processPid":12}]})")),
            "invalid type: integer `12`, expected a string");
  // With everything else present, the count is shown to be required and not to default to zero.
  EXPECT_EQ(error_message(deserialize_sandbox_log_processes(
                R"({"processes":[{"processId":"p","processPid":"1","processCommand":"c","processManagedId":"m","processManagedName":"n","firstSeen":1,"lastSeen":2}]})")),
            "missing field `logCount`");
  EXPECT_EQ(error_message(deserialize_sandbox_log_processes("{}")), "missing field `processes`");
}

// ---- pools ----

TEST(Pools, ReadAndWrite) {
  // Leaves out the pool's id for the same reason as the snapshot base: the cases choose between
  // `id` and `pool_id`.
  const std::string base = std::string(R"("namespace":"n","image":"i",)") + kRes;
  auto minimal = deserialize_sandbox_pool_info("{\"id\":\"p\"," + base + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  // A missing timeout becomes 0, while the other unset members, `containers` among them, are
  // written as null.
  EXPECT_EQ(sandbox_pool_info_to_json(*minimal),
            R"({"pool_id":"p","namespace":"n","image":"i","resources":{"cpus":1.0,"memory_mb":512,"disk_mb":1024},)"
            R"("timeout_secs":0,"entrypoint":null,"max_containers":null,"warm_containers":null,)"
            R"("network_policy":null,"containers":null,"created_at":null,"updated_at":null})");
  // Inside a container `id` is the container's own key and has nothing to do with the pool's
  // alias. An unknown member there is dropped, and the unset `sandbox_id` is written as null.
  auto full = deserialize_sandbox_pool_info(
      "{\"pool_id\":\"p\"," + base +
      R"(,"containers":[{"id":"c","state":"warm","executor_id":"e","x":1}],"created_at":"t","updated_at":3,"max_containers":4})");
  ASSERT_TRUE(full) << full.error().text();
  auto text = sandbox_pool_info_to_json(*full);
  EXPECT_NE(text.find(R"("max_containers":4,"warm_containers":null,"network_policy":null,)"
                      R"("containers":[{"id":"c","state":"warm","sandbox_id":null,"executor_id":"e"}],)"
                      R"("created_at":"t","updated_at":3})"),
            std::string::npos)
      << text;
  // Sorting applies at each depth, so `executor_id` leads within the container although the text
  // form above puts it last.
  EXPECT_EQ(json::to_string(sandbox_pool_info_to_value(std::vector{*full})),
            R"([{"containers":[{"executor_id":"e","id":"c","sandbox_id":null,"state":"warm"}],"created_at":"t",)"
            R"("entrypoint":null,"image":"i","max_containers":4,"namespace":"n","network_policy":null,)"
            R"("pool_id":"p","resources":{"cpus":1.0,"disk_mb":1024,"memory_mb":512},"timeout_secs":0,)"
            R"("updated_at":3,"warm_containers":null}])");
  // An empty list must stay `[]`: null is what the writer gives when the member was absent, and
  // the two mean different things in the record.
  auto empty_containers = deserialize_sandbox_pool_info("{\"id\":\"p\"," + base + ",\"containers\":[]}");
  ASSERT_TRUE(empty_containers);
  EXPECT_NE(sandbox_pool_info_to_json(*empty_containers).find(R"("containers":[])"), std::string::npos);

  // The alias, default and required-member rules again, now for pools: the timeout may be missing
  // but not null, and a container needs its `executor_id` although its `sandbox_id` is optional.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"id\":\"a\",\"pool_id\":\"b\"," + base + "}", "duplicate field `pool_id`"},
      {"{\"id\":\"a\"," + base + ",\"timeout_secs\":null}", "invalid type: null, expected i64"},
      {R"({"pool_id":"a","namespace":"n","image":"i","timeout_secs":1})", "missing field `resources`"},
      {"{\"id\":\"a\"," + base + R"(,"containers":[{"id":"c","state":"s"}]})",
       "missing field `executor_id`"},
      {"true", "invalid type: boolean `true`, expected struct SandboxPoolInfo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_message(deserialize_sandbox_pool_info(c.text)), c.message) << c.text;

  auto created = deserialize_create_pool_response(R"({"pool_id":"p","namespace":"n","x":1})");
  ASSERT_TRUE(created);
  EXPECT_EQ(create_sandbox_pool_response_to_json(*created), R"({"pool_id":"p","namespace":"n"})");
  EXPECT_EQ(error_message(deserialize_create_pool_response(R"({"pool_id":"p"})")),
            "missing field `namespace`");
  // As with the sandbox list, the wrapper is removed on reading and its unknown members are
  // skipped, but `pools` itself must be there.
  auto listed = deserialize_list_pools(R"({"pools":[],"other":{}})");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(error_message(deserialize_list_pools("{}")), "missing field `pools`");
}

}  // namespace
