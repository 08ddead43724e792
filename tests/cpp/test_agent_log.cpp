/*
 * Checks the JSON text of log lines and lifecycle events, and where that text ends up. The
 * formatting tests pass a fixed time and id to the line builders and compare whole strings. The
 * others redirect descriptor 1 or 2 around the call, split what was caught into lines and compare
 * fragments, since live timestamps differ between runs. Cases that depend on which log receiver
 * came first carry the DISABLED_ prefix and are started one at a time by an ordinary test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "fd_capture.h"
#include "python_check.h"
#include "runtime/agent_log.h"
#include "runtime/lifecycle.h"

using namespace cloud::agent;
using namespace std::chrono_literals;

namespace {

template <class Body>
std::string capture(int fd, Body body) {
  return cloud::test_support::capture_fd(fd, body);
}

// Splits at newlines and drops them. Empty text gives no lines, and "a\nb" gives "a" and
// "<unterminated>b", so a missing final newline shows up in the comparison instead of passing
// unnoticed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start != text.size()) lines.push_back("<unterminated>" + text.substr(start));
  return lines;
}

// The quote and newline in namespace_ make the expected lines prove escaping, and the empty
// application_version proves that an empty value is still written as a key.
AgentAssignment assignment() {
  AgentAssignment a;
  a.attempt_id = "att";
  a.function_run_id = "run";
  a.request_id = "req";
  a.namespace_ = "n\"s\n";
  a.application = "app";
  a.application_version = "";
  a.function = "fn";
  return a;
}

}  // namespace

TEST(AgentLog, LinesCarryTimestampLevelFieldsAndTarget) {
  // The time is in nanoseconds: the trailing 000123000 is 123 microseconds, printed as .000123.
  // The extra fields keep the order given here and stand between message and target.
  EXPECT_EQ(format_log_line({LogLevel::Warn, kRuntimeTarget, "failed to emit Function Agent lifecycle event",
                             {{"error", "broken pipe"}, {"event", "allocations_started"}}},
                            1738310950000123000),
            R"({"timestamp":"2025-01-31T08:09:10.000123Z","level":"WARN","message":"failed to emit Function Agent lifecycle event",)"
            R"("error":"broken pipe","event":"allocations_started","target":"quillmarsh_function_agent_core::runtime"})");
  // Numbers and booleans must appear without quotes. The largest unsigned 64-bit value and -1 show
  // that neither end goes through a narrower or wrongly signed type, and time 0 still prints six
  // fraction digits.
  EXPECT_EQ(format_log_line({LogLevel::Info, "t", "m", {{"n", std::uint64_t{18446744073709551615u}}, {"i", std::int64_t{-1}}, {"b", true}}}, 0),
            R"({"timestamp":"1970-01-01T00:00:00.000000Z","level":"INFO","message":"m","n":18446744073709551615,"i":-1,"b":true,"target":"t"})");
}

// The cases of the AgentLogFreshProcess suite need the process's receiver to
// be the one they install (the first stays for good): each is run alone in a
// fresh process by AgentLog.CasesThatOwnTheReceiverPassInAFreshProcess, so
// that the receiver of another case run before them (the capture the agent
// tests share) cannot take their place.

// The agent's set-up is the first.
TEST(AgentLogFreshProcess, DISABLED_SetUpOnceKeepsInfoAndUpOnStandardError) {
  init_agent_logging();
  // The repeated call must change nothing; a second active receiver would print the kept events
  // twice and break the count of two below.
  init_agent_logging();
  const std::string out = capture(2, [] {
    log_event({LogLevel::Debug, kRuntimeTarget, "dropped", {}});
    log_event({LogLevel::Trace, kRuntimeTarget, "dropped", {}});
    log_event({LogLevel::Info, kRuntimeTarget, "kept", {{"k", "v"}}});
    // A target other than the runtime's is kept too, so the level alone decides in these four
    // events.
    log_event({LogLevel::Error, "other::target", "also kept", {}});
  });
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find(R"("level":"INFO","message":"kept","k":"v","target":"quillmarsh_function_agent_core::runtime"})"),
            std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"ERROR","message":"also kept","target":"other::target"})"), std::string::npos);
  // Position 0 means the line begins with the timestamp key; its value is the current time and is
  // not compared.
  EXPECT_EQ(lines[0].find(R"({"timestamp":")"), 0u);
}

// The receiver installed first is the host's, and the agent's set-up leaves
// it in place.
TEST(AgentLogFreshProcess, DISABLED_HostReceiverInstalledFirst) {
  std::vector<std::string> seen;
  ASSERT_TRUE(install_log_receiver([&](const LogEvent& e) { seen.emplace_back(e.message); }));
  // The Debug event tells the two receivers apart: the agent's would drop it, the host's stores
  // it. An empty standard error together with "debug" in seen shows that the later set-up replaced
  // nothing.
  const std::string err = capture(2, [] {
    init_agent_logging();
    log_event({LogLevel::Debug, kRuntimeTarget, "debug", {}});
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(seen, std::vector<std::string>{"debug"});
}

TEST(AgentLog, CasesThatOwnTheReceiverPassInAFreshProcess) {
  // GoogleTest skips DISABLED_ tests in a normal run, so a new case of that suite runs only once
  // its name is added to this list.
  for (const char* name : {"DISABLED_SetUpOnceKeepsInfoAndUpOnStandardError", "DISABLED_HostReceiverInstalledFirst",
                           "DISABLED_AnUnwritableStandardOutputBecomesOneWarning"}) {
    EXPECT_TRUE(cloud::test_support::passes_in_a_fresh_process(std::string("AgentLogFreshProcess.") + name)) << name;
  }
}

TEST(Lifecycle, LinesHaveSortedKeysAndEscapedValues) {
  const auto id = *cloud::codec::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The time is seconds and nanoseconds. 123 ns is less than a microsecond and prints as .000000;
  // below, 999999999 ns prints as .999999, so the fraction is cut off and does not round up into
  // the next second.
  EXPECT_EQ(lifecycle_line(assignment(), kAllocationsStarted, "Starting allocations", {1738310950, 123}, id),
            R"({"data":{"allocations":[{"allocation_id":"att","application":"app","application_version":"",)"
            R"("function":"fn","function_call_id":"run","namespace":"n\"s\n","request_id":"req"}],)"
            R"("event":"allocations_started","message":"Starting allocations"},"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("source":"/quillmarsh/function_agent/events","specversion":"1.0","timestamp":"2025-01-31T08:09:10.000000Z",)"
            R"("type":"ai.quillmarsh.event"})");
  EXPECT_EQ(request_context_line(assignment(), {0, 999999999}, id),
            R"({"data":{"event":"request_context","message":"Function Agent request context","request_id":"req"},)"
            R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","source":"/quillmarsh/function_executor/logger","specversion":"1.0",)"
            R"("timestamp":"1970-01-01T00:00:00.999999Z","type":"ai.quillmarsh.event"})");
}

// Python's json, uuid and datetime read a captured run's lines.
TEST(Lifecycle, WrittenLinesReadWithPythonsOwnModules) {
  const std::string out = capture(1, [] {
    emit_request_context(assignment());
    emit_lifecycle_event(assignment(), kAllocationsStarted, "Starting allocations");
    emit_lifecycle_event(assignment(), kAllocationsFinished, "Allocations completed");
  });
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const std::string path = testing::TempDir() + "lifecycle_" + std::to_string(getpid()) + ".txt";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(out.c_str(), f);
    std::fclose(f);
  }
  // Dumping the parsed object again with sorted keys and no spaces must give back the same line,
  // which checks key order at every depth, spacing and unescaped non-ASCII text at once. The seven
  // characters after the dot are six digits and Z. Equal timestamps pass the ordering check, but
  // equal ids do not.
  const std::string verdict = cloud::test_support::run_python(R"PY(
import datetime, json, sys, uuid
text = open(sys.argv[1]).read()
assert text.endswith('\n') and '\r' not in text
rows, ids, stamps = [], set(), []
for line in text.split('\n')[:-1]:
    o = json.loads(line)
    assert list(o) == ['data', 'id', 'source', 'specversion', 'timestamp', 'type'], list(o)
    assert json.dumps(o, separators=(',', ':'), sort_keys=True, ensure_ascii=False) == line
    u = uuid.UUID(o['id'])
    assert u.version == 4 and str(u) == o['id']
    ts = o['timestamp']
    assert ts.endswith('Z') and len(ts.split('.')[1]) == 7
    stamps.append(datetime.datetime.fromisoformat(ts.replace('Z', '+00:00')))
    ids.add(o['id'])
    rows.append(o['source'] + ' ' + o['data']['event'])
assert stamps == sorted(stamps) and len(ids) == len(rows)
print(' | '.join(rows))
)PY", {path});
  std::remove(path.c_str());
  EXPECT_EQ(verdict,
            "/quillmarsh/function_executor/logger request_context | /quillmarsh/function_agent/events allocations_started | "
            "/quillmarsh/function_agent/events allocations_finished\n");
}

// The warning is written by the agent's own receiver.
TEST(AgentLogFreshProcess, DISABLED_AnUnwritableStandardOutputBecomesOneWarning) {
  init_agent_logging();
  // Without this, writing to a pipe that has no reader would kill the process; ignored, the write
  // fails with an error that can be logged.
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const int saved = dup(1);
  std::string log;
  log = capture(2, [&] {
    // Standard output points at the broken pipe only for this one call. It is restored from saved
    // before the capture ends, so later test output reaches its usual place.
    dup2(p[1], 1);
    emit_lifecycle_event(assignment(), kAllocationsFinished, "Allocations completed");
    dup2(saved, 1);
  });
  close(p[1]);
  close(saved);
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  // The match stops after "stdout: " because the rest is the system's own error text.
  EXPECT_NE(lines[0].find(R"("level":"WARN","message":"failed to emit Function Agent lifecycle event","error":"failed printing to stdout: )"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("event":"allocations_finished","target":"quillmarsh_function_agent_core::runtime"})"), std::string::npos);
}
