// Driving a builder sandbox: byte sizes, the sandbox API base, the runner's
// small rules, and the runner, shell, diagnosis and health probe against
// scripted daemon answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "images/build_events.h"
#include "images/builder_commands.h"
#include "images/builder_sandbox/builder_diagnosis.h"
#include "images/builder_reach.h"
#include "images/builder_sandbox/health_probe.h"
#include "foundation/text/shell_words.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;
namespace http = cloud::http;

// Blocks the calling thread until the task finishes. A failure of the task itself becomes an
// exception, so the test stops with its text. When T is itself a result type, an error inside it
// comes back untouched, and the caller still has to check it.
template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  return std::move(*r);
}

// The number of decimals follows the unrounded value: two below 10, one below 100, none from 100
// on. 10239 bytes are 9.999 KiB, so they keep two decimals and print as "10.00 KiB", while 10240
// prints as "10.0 KiB". The unit is also picked before rounding, which is why 1048575 gives "1024
// KiB" and not "1.00 MiB". TiB is the last unit, so larger values just grow in digits.
TEST(FormatByteSize, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10239, "10.00 KiB"},
      {10240, "10.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.00 MiB"},
      {15728640, "15.0 MiB"},
      {4096ull * 1048576, "4.00 GiB"},
      {10737418240ull, "10.0 GiB"},
      {150ull << 30, "150 GiB"},
      {1ull << 60, "1048576 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16777216 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

// 2^62 MiB would be 2^82 bytes, which does not fit in 64 bits. The conversion has to stop at the
// largest value instead of wrapping round to a small one, and that value then prints as "16777216
// TiB".
TEST(FormatByteSize, DisplayBytesOfHugeMibSaturate) {
  EXPECT_EQ(mib_to_display_bytes(4096), 4096ull * 1048576);
  EXPECT_EQ(mib_to_display_bytes(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(format_byte_size(mib_to_display_bytes(1ull << 62)), "16777216 TiB");
}

// A local address is handed back exactly as given, path and port included. For a host whose first
// label is "api", in either letter case, that label becomes "sandbox", and port and path are
// dropped. Other hosts, the IPv6 loopback and text that is no URL get the default.
TEST(SandboxApiBase, FromApiUrl) {
  const std::pair<const char*, std::string> cases[] = {
      {"http://localhost:8900/", "http://localhost:8900/"},
      {"http://127.0.0.1:5/x", "http://127.0.0.1:5/x"},
      {"https://api.example.com:8443/v1", "https://sandbox.example.com"},
      {"https://API.EXAMPLE.COM", "https://sandbox.example.com"},
      {"http://[::1]:80/", std::string(kDefaultSandboxApiUrl)},
      {"https://platform.example.com", std::string(kDefaultSandboxApiUrl)},
      {"not a url", std::string(kDefaultSandboxApiUrl)},
  };
  for (const auto& [api, base] : cases) EXPECT_EQ(sandbox_api_base_for_api_url(api), base) << api;
}

TEST(SandboxApiBase, LocalhostTest) {
  const std::pair<const char*, bool> cases[] = {
      {"http://LOCALHOST/", true}, {"http://127.1:8900", true},  {"localhost:8900", false},
      {"http://[::1]/", false},    {"http://127.0.0.2/", false}, {"", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(is_local_api_host(text), local) << text;
}

// Paths are resolved by text alone, and the result is absolute without a trailing slash, except
// for the root itself. In "a//b/./c/../d/" the empty and "." parts vanish and ".." takes back "c",
// leaving "/a/b/d". A ".." at the root is dropped, so a path cannot climb above "/". A name that
// merely starts with a dot, such as ".keep", stays.
TEST(BuilderRules, NormalizeRemotePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c/../d/", "/a/b/d"}, {"", "/"},       {"/..", "/"},
      {"/a/b/../../..", "/"},       {"/x/.keep", "/x/.keep"}, {"..//y", "/y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_remote_path(in), out) << in;
}

// The serialized text is compared, so key order counts as well as content. Environment, working
// directory and user are left out of the body when not asked for, rather than sent as null, while
// an empty argument list is still sent as []. The last argument decides whether "user":"root"
// appears.
TEST(BuilderRules, StartBodyKeysSorted) {
  json::Object env(json::ObjectOrder::Sorted);
  env.insert("PATH", json::Value("/bin"));
  EXPECT_EQ(json::to_string(build_process_start_body("prog", {"-x"}, json::Value(std::move(env)),
                                                     std::string("/w"), true)),
            R"({"args":["-x"],"command":"prog","env":{"PATH":"/bin"},"user":"root",)"
            R"("working_dir":"/w"})");
  EXPECT_EQ(json::to_string(build_process_start_body("prog", {}, std::nullopt, std::nullopt, false)),
            R"({"args":[],"command":"prog"})");
}

// Just the exact bare name is turned into the full path. One letter more or less, an empty name,
// or a path that is already full comes back unchanged. The disk-full test ignores letter case and
// accepts either the phrase with its spaces or ENOSPC, so "nospace" does not match.
TEST(BuilderRules, CommandPathAndDiskFullText) {
  EXPECT_EQ(resolve_builder_command_path("qm-rootfs-build"), "/usr/local/bin/qm-rootfs-build");
  for (const char* same : {"/usr/local/bin/qm-rootfs-build", "qm-rootfs-builder", "qm-rootfs-buil",
                           ""})
    EXPECT_EQ(resolve_builder_command_path(same), same);
  EXPECT_TRUE(is_disk_full_message("write failed: ENOSPC"));
  EXPECT_TRUE(is_disk_full_message("No Space left on device"));
  EXPECT_FALSE(is_disk_full_message("nospace"));
}

// A backslash before a newline joins the lines, both bare and inside double quotes, but inside
// single quotes both characters stay. In double quotes a backslash vanishes before "$" and is kept
// before "q". A comment ends with its line, so the "b" after it is still a word. An open quote or
// a trailing backslash yields no list at all, not the words read so far.
TEST(BuilderRules, CommandLineWords) {
  using W = std::vector<std::string>;
  const std::pair<const char*, std::optional<W>> cases[] = {
      {"qm-rootfs-build --x 'a b' \"c d\"", W{"qm-rootfs-build", "--x", "a b", "c d"}},
      {"a \\\n b", W{"a", "b"}},
      {"ab\\\ncd", W{"abcd"}},
      {"\"a\\\nb\"", W{"ab"}},
      {"'a\\\nb'", W{"a\\\nb"}},
      {"\"\\$x\\q\"", W{"$x\\q"}},
      {"a # rest\nb", W{"a", "b"}},
      {"a\\", std::nullopt},
      {"\"open", std::nullopt},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(cloud::text::split_shell_words(line), words) << line;
}

// What decides depends on the kind of error. Status 502 and 503 are transient whatever the body
// says; 400, 404 and 500 need a telling body, so "boom" with 500 is final. The same timeout counts
// when it comes as a direct HTTP error but not when it comes wrapped as a middleware error. A
// plain message is not transient, even with all the telling words in it.
TEST(BuilderRules, TransientProxyErrors) {
  using E = SandboxImageBuildError;
  struct Case {
    E error;
    bool transient;
  };
  http::Error timeout;
  timeout.kind = http::Error::Kind::Timeout;
  http::Error other;
  other.kind = http::Error::Kind::Other;
  const Case cases[] = {
      {E::client(ClientError::server(503, "busy")), true},
      {E::client(ClientError::server(502, "")), true},
      {E::client(ClientError::server(400, "sandbox not running")), true},
      {E::client(ClientError::server(400, "bad")), false},
      {E::client(ClientError::server(500, R"({"code":"PROXY_ERROR"})")), true},
      {E::client(ClientError::server(404, "Failed to proxy request")), true},
      {E::client(ClientError::server(500, "boom")), false},
      {E::client(ClientError::middleware(timeout)), false},
      {E::http_request(timeout), true},
      {E::http_request(other), false},
      {E::message("502 PROXY_ERROR not running"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_proxy_error(c.error), c.transient) << c.error.text();
}

// The code is chosen in two different orders. With any sign of an out-of-memory kill, a signal
// comes first as its negative, then the exit code, then -9. Without one, the exit code comes
// first, then the negative signal, then 0. So exit code 3 with signal 9 gives -9 in the first case
// and 3 in the second.
TEST(BuilderRules, ExitStateOfProcessRecords) {
  using S = ProcessExitState::State;
  auto info = [](std::string status, std::optional<std::int64_t> code,
                 std::optional<std::int64_t> signal, bool oom) {
    ProcessInfo p;
    p.status = std::move(status);
    p.exit_code = code;
    p.signal = signal;
    p.oom_killed = oom;
    return p;
  };
  struct Case {
    ProcessInfo p;
    ProcessExitState want;
  };
  // The outer out-of-memory flag is false here and just the nested last exit carries it. The case
  // therefore passes only if the managed record is looked at too.
  ProcessInfo managed_oom = info("exited", 137, std::nullopt, false);
  managed_oom.managed.emplace();
  managed_oom.managed->last_exit.emplace();
  managed_oom.managed->last_exit->oom_killed = true;
  const Case cases[] = {
      {info("exited", 3, 9, true), {-9, S::ExitedOutOfMemory}},  // signal wins for OOM
      {info("oom_killed", 3, std::nullopt, false), {3, S::ExitedOutOfMemory}},
      {info("exited", std::nullopt, std::nullopt, true), {-9, S::ExitedOutOfMemory}},
      {managed_oom, {137, S::ExitedOutOfMemory}},
      {info("exited", 3, 9, false), {3, S::Exited}},  // exit code wins otherwise
      {info("exited", std::nullopt, 15, false), {-15, S::Exited}},
      {info("running", std::nullopt, std::nullopt, false), {0, S::Running}},
      {info("stopped", std::nullopt, std::nullopt, false), {0, S::Exited}},
  };
  for (const auto& c : cases) EXPECT_EQ(process_exit_state(c.p), c.want) << c.p.status;
}

// The percentage is the fifth field, where fields are separated by any run of white space. The
// header line has the word "Capacity" there and a short line has no fifth field, so both give no
// value. A leading plus sign is accepted, but a minus sign, missing digits or a number as large as
// 300 is refused.
TEST(BuilderDiagnosis, DfUsePercent) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"/dev/sda1 1000 870 130 87% /", 87},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on", std::nullopt},
      {"/dev/x 1 1 1 100% /", 100},
      {"/dev/x 1 1 1", std::nullopt},
      {"/dev/x 1 1 1 +7% /", 7},
      {"/dev/x 1 1 1 -7% /", std::nullopt},
      {"/dev/x 1 1 1 % /", std::nullopt},
      {"/dev/x 1 1 1 +% /", std::nullopt},
      {"/dev/x 1 1 1 300% /", std::nullopt},
      {"  /dev/x\t1  1 1\xE2\x80\x83" "96% /", 96},  // an em space separates fields too
  };
  for (const auto& [line, want] : cases) {
    auto got = parse_df_use_percent(line);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, want) << line;
  }
}

// --- Against the fake's scripted daemon.

class Recorder : public BuildEventReceiver {
 public:
  void deliver(BuildEvent event) override { events.push_back(std::move(event)); }
  // Events stay in the order of delivery. Tests compare the whole list, which also catches an
  // extra event or one in the wrong place.
  std::vector<BuildEvent> events;
};

// One fake platform serves the whole suite, and its scripts and recorded requests are cleared
// before each test. Tests that loop over cases call reset themselves, so that request 0 belongs to
// the current case.
class BuilderFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new cloud::testing::FakePlatform(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  SandboxProxyClient proxy() {
    auto transport = build_http_transport(HttpTransportConfig(fake_->base_url()).with_api_key("k"));
    EXPECT_TRUE(transport);
    return SandboxProxyClient{std::move(*transport), "sb-1.local", std::nullopt, "sb-1"};
  }
  // The responses are JSON objects separated by commas, and the brackets are added here. They are
  // handed out in order, one per request, and the last one is repeated once the list has run out:
  // a single scripted 502 can answer ten requests. The texts are pasted in unescaped, so they must
  // already be valid JSON.
  void script(const std::string& method, const std::string& path, const std::string& responses) {
    fake_->script(R"({"method":")" + method + R"(","path":")" + path + R"(","responses":[)" +
                  responses + "]}");
  }
  // Each call fetches and parses the record anew, so the value is a snapshot that does not grow
  // with later requests.
  json::Value requests() {
    auto v = json::parse(fake_->requests_json());
    if (!v) throw std::runtime_error(v.error().text());
    return std::move(*v);
  }
  // The body of the i-th recorded request.
  std::string body_of(std::size_t i) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    // Counts the bits gathered beyond one whole byte, so it starts eight short. For "eyJh" the
    // first letter (30) brings it to -2 and the second (50) to 4; then 1970 >> 4 is 123, the
    // character "{". The next two letters complete a quote mark and an "a".
    int bits = -8;
    // Kept in a local variable because the loop below walks through text inside it. A temporary
    // could be gone before the first character is read.
    const json::Value all = requests();
    for (char c : all.as_array().at(i).find("body_b64")->as_string()) {
      auto pos = chars.find(c);
      // The "=" padding is not in the alphabet, so it ends the decoding here.
      if (pos == std::string::npos) break;
      // Bits already written out are not cleared. They move up and finally fall off the top, which
      // is well defined for an unsigned value, and the mask below picks out just the current byte.
      val = (val << 6) + static_cast<unsigned>(pos);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  }
  // Gives the requests as "METHOD target" in the order the fake recorded them, so a test can
  // compare the whole conversation, or check that there was none.
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    const json::Value all = requests();
    for (const auto& r : all.as_array())
      out.push_back(r.find("method")->as_string() + " " + r.find("target")->as_string());
    return out;
  }

  // Static because the suite hooks that create and delete it run without a fixture object, while
  // each test gets a fixture of its own.
  static cloud::testing::FakePlatform* fake_;
};
cloud::testing::FakePlatform* BuilderFake::fake_ = nullptr;

// Builds one scripted streaming response from pairs of line and stream name. An empty stream name
// leaves the "stream" key out of the event. An empty list gives a stream that opens and ends
// without an event.
std::string sse_lines(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string out = R"({"sse":[)";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    std::string data = R"({\"line\":\")" + lines[i].first + R"(\",\"timestamp\":1)";
    if (!lines[i].second.empty()) data += R"(,\"stream\":\")" + lines[i].second + R"(\")";
    // Two layers of quoting meet here. The event is itself a JSON string in the script, so its
    // inner quotes are escaped, and the doubled backslashes become the blank line that ends an
    // event only when the fake parses the script.
    out += "\"data: " + data + "}\\n\\n\"";
  }
  return out + "]}";
}

TEST_F(BuilderFake, ReattachedStreamRelaysEachLineOnce) {
  script("POST", "/api/v1/processes", R"({"json":{"started_at":"t0","pid":7,"status":"running","command":"b"}})");
  std::vector<std::pair<std::string, std::string>> first, second;
  for (int i = 1; i <= 8; ++i) {
    auto line = std::make_pair("l" + std::to_string(i), i == 2 ? "" : "stderr");
    if (i <= 5) first.push_back(line);
    second.push_back(line);
  }
  script("GET", "/api/v1/processes/7/output/follow", sse_lines(first) + "," + sse_lines(second));
  // The record is asked for after each stream ends. "running" the first time makes the runner
  // attach again; "exited" with code 0 the second time ends the run as a success.
  script("GET", "/api/v1/processes/7",
         R"({"json":{"started_at":"t0","command":"c","pid":7,"status":"running"}},{"json":{"started_at":"t0","command":"c","pid":7,"status":"exited","exit_code":0}})");
  auto rec = std::make_shared<Recorder>();
  std::vector<std::string> observed;
  BuilderCommand cmd;
  cmd.command = "b";
  cmd.progress = rec;
  cmd.line_observer = [&](std::string_view l) { observed.emplace_back(l); };
  auto client = proxy();
  auto ran = run(run_builder_command(client, std::move(cmd)));
  ASSERT_TRUE(ran) << ran.error().text();
  std::vector<BuildEvent> want;
  for (int i = 1; i <= 5; ++i)
    want.push_back(BuildEvent::build_log(i == 2 ? "stdout" : "stderr", "l" + std::to_string(i)));
  want.push_back(
      BuildEvent::status("Process output stream ended before process 7 exited; reattaching..."));
  for (int i = 6; i <= 8; ++i) want.push_back(BuildEvent::build_log("stderr", "l" + std::to_string(i)));
  EXPECT_EQ(rec->events, want);
  EXPECT_EQ(observed.size(), 8u);
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /api/v1/processes", "GET /api/v1/processes/7/output/follow",
                                      "GET /api/v1/processes/7", "GET /api/v1/processes/7/output/follow",
                                      "GET /api/v1/processes/7"}));
  auto body = requests().as_array()[0].find("body_b64")->as_string();
  EXPECT_EQ(body, "eyJhcmdzIjpbXSwiY29tbWFuZCI6ImIifQ==");  // {"args":[],"command":"b"}
}

// The exit code alone separates success from failure. An out-of-memory flag beside exit code 0
// does not fail the run; it just adds its remark to a failure. A record with neither code nor
// signal counts as code 0, which is why "stopped" succeeds.
TEST_F(BuilderFake, ExitCodesDecideTheRun) {
  struct Case {
    const char* record;
    const char* failure;  // null: success
  };
  const Case cases[] = {
      {R"({"started_at":"t0","command":"c","pid":7,"status":"exited","exit_code":0,"oom_killed":true})", nullptr},
      {R"({"started_at":"t0","command":"c","pid":7,"status":"exited","signal":9,"oom_killed":true})",
       "Command '/usr/local/bin/qm-rootfs-build' failed with exit code -9 (process was killed by "
       "the kernel OOM killer)"},
      {R"({"started_at":"t0","command":"c","pid":7,"status":"exited","exit_code":2})",
       "Command '/usr/local/bin/qm-rootfs-build' failed with exit code 2"},
      {R"({"started_at":"t0","command":"c","pid":7,"status":"stopped"})", nullptr},
  };
  for (const auto& c : cases) {
    fake_->reset();
    script("POST", "/api/v1/processes", R"({"json":{"started_at":"t0","pid":7,"status":"running","command":"b"}})");
    script("GET", "/api/v1/processes/7/output/follow", sse_lines({{"ENOSPC: disk", ""}}));
    script("GET", "/api/v1/processes/7", std::string(R"({"json":)") + c.record + "}");
    // Declared anew for each case, so a true value left by an earlier case cannot hide a missed
    // line. The scripted output contains ENOSPC, and the flag must be set even when the run
    // succeeds.
    bool disk_full = false;
    auto client = proxy();
    auto ran = run(run_rootfs_builder(client, "qm-rootfs-build --mode 'a b'", disk_full, nullptr));
    if (c.failure) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().text(), c.failure);
    } else {
      EXPECT_TRUE(ran) << ran.error().text();
    }
    EXPECT_TRUE(disk_full);
    // Shows all the changes made to the command line: the bare name becomes a full path, the
    // quoted 'a b' stays one argument, and the paths for spec and metadata are appended after the
    // caller's own arguments. The search path, the root user and the working directory are added
    // as well.
    EXPECT_EQ(body_of(0),
              R"({"args":["--mode","a b","--spec",)"
              R"("/var/lib/quillmarsh/rootfs-builder/build/spec.json","--metadata-out",)"
              R"("/var/lib/quillmarsh/rootfs-builder/build/metadata.json"],)"
              R"("command":"/usr/local/bin/qm-rootfs-build",)"
              R"("env":{"PATH":"/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},"user":"root",)"
              R"("working_dir":"/var/lib/quillmarsh/rootfs-builder/build"})");
  }
}

// One response is scripted per path and repeated, so each attempt to follow fails while the record
// keeps saying "running". The tenth failure in a row ends the run with the stream's own error. A
// notice goes out before each new attempt, which makes nine notices for ten attempts.
TEST_F(BuilderFake, TenBrokenStreamsInARowEndTheRun) {
  script("POST", "/api/v1/processes", R"({"json":{"started_at":"t0","pid":7,"status":"running","command":"b"}})");
  script("GET", "/api/v1/processes/7/output/follow", R"({"status":502,"body":"bad gateway"})");
  script("GET", "/api/v1/processes/7", R"({"json":{"started_at":"t0","command":"b","pid":7,"status":"running"}})");
  auto rec = std::make_shared<Recorder>();
  BuilderCommand cmd;
  cmd.command = "b";
  cmd.progress = rec;
  auto client = proxy();
  auto ran = run(run_builder_command(client, std::move(cmd)));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "Server error: 502 Bad Gateway - bad gateway");
  EXPECT_EQ(rec->events.size(), 9u);
  for (const auto& e : rec->events)
    EXPECT_EQ(e, BuildEvent::status("Process stream interrupted; reattaching to process 7..."));
  auto lines = request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/v1/processes/7/output/follow"), 10);
}

// An unclosed quote and a line that holds nothing but a comment are refused with different texts.
// Both are found while splitting the line, so the final check expects that no request reached the
// platform.
TEST_F(BuilderFake, BadBuilderCommandLinesStartNothing) {
  bool disk_full = false;
  auto client = proxy();
  auto bad = run(run_rootfs_builder(client, "qm-rootfs-build 'open", disk_full, nullptr));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid rootfs builder command returned by platform API: qm-rootfs-build 'open");
  auto empty = run(run_rootfs_builder(client, "  # only a comment", disk_full, nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty rootfs builder command returned by platform API");
  EXPECT_TRUE(request_lines().empty());
}

// A 502 on the start request leaves open whether the process was started, so the runner searches
// the process list. Command and arguments must both match exactly: 11 has an extra argument and 12
// another command. Of the two that match, 5 and 9, the higher pid is followed.
TEST_F(BuilderFake, LostStartAnswerFollowsTheHighestMatchingPid) {
  script("POST", "/api/v1/processes", R"({"status":502,"body":"gateway"})");
  script("GET", "/api/v1/processes",
         R"({"json":{"processes":[)"
         R"({"started_at":"t0","pid":5,"status":"running","command":"tar","args":["-x"]},)"
         R"({"started_at":"t0","pid":11,"status":"running","command":"tar","args":["-x","more"]},)"
         R"({"started_at":"t0","pid":9,"status":"running","command":"tar","args":["-x"]},)"
         R"({"started_at":"t0","pid":12,"status":"running","command":"tar2","args":["-x"]}]}})");
  // An empty stream followed by an exited record ends the run at the first attempt, so no notice
  // about reattaching joins the single expected event.
  script("GET", "/api/v1/processes/9/output/follow", sse_lines({}));
  script("GET", "/api/v1/processes/9", R"({"json":{"started_at":"t0","command":"c","pid":9,"status":"exited","exit_code":0}})");
  auto rec = std::make_shared<Recorder>();
  BuilderCommand cmd;
  cmd.command = "tar";
  cmd.args = {"-x"};
  cmd.progress = rec;
  auto client = proxy();
  auto ran = run(run_builder_command(client, std::move(cmd)));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(rec->events,
            (std::vector<BuildEvent>{BuildEvent::status(
                "Process start attempt 1 failed; looking for an already-started process...")}));
}

// The events are a start record, output lines and an exit record. Lines marked "stderr" are
// dropped, lines without a stream name are kept, and each kept line gets a newline. Exit code 1
// still returns the output, whereas a refused request, as in the last step, is an error.
TEST_F(BuilderFake, ShellOutputLeavesStderrOut) {
  script("POST", "/api/v1/processes/run",
         R"({"sse":["data: {\"pid\":3,\"started_at\":1}\n\n",)"
         R"("data: {\"line\":\"out\",\"timestamp\":1,\"stream\":\"stdout\"}\n\n",)"
         R"("data: {\"line\":\"err\",\"timestamp\":1,\"stream\":\"stderr\"}\n\n",)"
         R"("data: {\"line\":\"plain\",\"timestamp\":1}\n\n",)"
         R"("data: {\"exit_code\":1,\"signal\":null,\"oom_killed\":false}\n\n"]})");
  auto client = proxy();
  auto out = run(run_builder_shell(client, "echo out; echo err >&2"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out\nplain\n");
  EXPECT_EQ(body_of(0),
            R"({"args":["-lc","echo out; echo err >&2"],"command":"/bin/sh","timeout":5,)"
            R"("user":"root"})");
  fake_->reset();
  script("POST", "/api/v1/processes/run", R"({"status":500,"body":"no"})");
  EXPECT_FALSE(run(run_builder_shell(client, "true")));
}

TEST_F(BuilderFake, DiagnosisHints) {
  // Turns plain text into one scripted response with an event per line. The text must end with a
  // newline: without one the search returns npos, and npos + 1 wraps round to 0, so the loop would
  // start over without end.
  auto out = [](const std::string& lines) {
    std::string sse = R"({"sse":[)";
    std::size_t start = 0;
    bool first = true;
    while (start < lines.size()) {
      auto nl = lines.find('\n', start);
      auto line = lines.substr(start, nl - start);
      if (!first) sse += ',';
      first = false;
      sse += R"("data: {\"line\":\")" + line + R"(\",\"timestamp\":1}\n\n")";
      start = nl + 1;
    }
    return sse + "]}";
  };
  const std::string df_low = "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                             "/dev/a 100 40 60 40% /\n";
  // The two samples lie on either side of the limit: 94% does not bring up the disk hint by itself
  // and 96% does. In the second sample the full disk is in the last row, so looking at the first
  // row alone would miss it.
  const std::string df_94 = "/dev/a 100 94 6 94% /\n/dev/b 100 12 88 12% /x\n";
  const std::string df_96 = "/dev/a 100 40 60 40% /\n/dev/b 100 96 4 96% /var/lib/docker\n";
  const std::string mem(kMemoryHint);
  const std::string disk(kDiskHint);
  struct Case {
    std::string failure, dmesg, df;
    bool seen;
    std::string want;
  };
  // Each hint can come from several places: the failure text, the kernel log, the disk table or
  // what was seen during the run. The memory hint comes before the disk hint when both apply. The
  // last two cases differ just in the observed flag, which is enough to add the disk hint at 94%.
  const Case cases[] = {
      {"write: No Space left", "", df_low, false, "write: No Space left\n" + disk},
      {"exit 1", "[1.0] Out Of Memory: Killed process 42", df_low, false, "exit 1\n" + mem},
      {"exit 1", "oom-kill:constraint", df_96, false, "exit 1\n" + mem + "\n" + disk},
      {"exit 1", "all well", df_94, false, "exit 1"},
      {"exit 1", "all well", df_94, true, "exit 1\n" + disk},
  };
  for (const auto& c : cases) {
    fake_->reset();
    // Both probes post to the same path, so the order of the responses matters: the kernel log is
    // read first and the disk table second.
    script("POST", "/api/v1/processes/run", out(c.dmesg + "\n") + "," + out(c.df));
    auto client = proxy();
    auto got = run(diagnose_builder_failure(SandboxImageBuildError::message(c.failure), client,
                                            BuilderObservations{c.seen}));
    EXPECT_EQ(got.text(), c.want);
  }
  // Probes that cannot run count as empty.
  fake_->reset();
  // The one 503 answers both probes. The failure text must come back without a hint and without an
  // added error about the probes.
  script("POST", "/api/v1/processes/run", R"({"status":503,"body":"down"})");
  auto client = proxy();
  EXPECT_EQ(run(diagnose_builder_failure(SandboxImageBuildError::message("exit 1"), client, {}))
                .text(),
            "exit 1");
}

// The sandbox is pending at first and terminated at the second look. Since it can no longer reach
// "running", the wait must fail right then instead of using up its 120 seconds.
TEST_F(BuilderFake, WaitForRunningStopsAtTermination) {
  script("GET", "/v1/namespaces/default/sandboxes/sb-1",
         R"({"json":{"sandbox_id":"sb-1","namespace":"default","status":"pending","resources":{"cpus":1.0,"memory_mb":1,"disk_mb":1}}},)"
         R"({"json":{"sandbox_id":"sb-1","namespace":"default","status":"terminated","resources":{"cpus":1.0,"memory_mb":1,"disk_mb":1}}})");
  auto transport = build_http_transport(HttpTransportConfig(fake_->base_url()));
  ASSERT_TRUE(transport);
  SandboxApiClient api{*transport, *transport, "default", true};
  auto got = run(wait_builder_sandbox_running(api, "sb-1", "running", std::chrono::seconds(120)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Sandbox sb-1 terminated before reaching 'running'");
  auto when = requests().as_array();
  ASSERT_EQ(when.size(), 2u);
  // The two looks are about one second apart. The bound is a little lower because the times are
  // those at which the fake noted the requests.
  EXPECT_GE(when[1].find("t")->to_f64() - when[0].find("t")->to_f64(), 0.9);
}

// With a period of 300 ms the probe asks at 300 and 600 ms, and the 503 answers must not stop it.
// Leaving the inner block at 750 ms destroys the probe. The further wait runs to about 1150 ms,
// past the 900 ms mark where a third request would have come.
TEST_F(BuilderFake, HealthProbeKeepsItsRhythmUntilAborted) {
  script("GET", "/api/v1/health", R"({"status":503,"body":"down"})");
  const auto started = std::chrono::steady_clock::now();
  {
    auto probe = start_builder_health_probe(proxy(), std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto got = requests().as_array();
  ASSERT_EQ(got.size(), 2u);  // at 0.3 s and 0.6 s; none at once, none after the abort
  // The fake notes a request when it gets to it, later on a loaded machine:
  // the first is not at once, and the second one period after it.
  const double t0 = std::chrono::duration<double>(started.time_since_epoch()).count();
  // The start time is subtracted from the fake's own times, which works only if both count from
  // the same clock's origin. The gap between the two requests does not depend on that.
  const double first = got[0].find("t")->to_f64() - t0, second = got[1].find("t")->to_f64() - t0;
  EXPECT_GE(first, 0.15);
  EXPECT_NEAR(second - first, 0.3, 0.15);
  EXPECT_EQ(got[0].find("target")->as_string(), "/api/v1/health");
}

}  // namespace
