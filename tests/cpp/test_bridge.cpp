// The interpreter-free parts of the Python bridge: error mapping, the retry
// notice and its writer, and the blocking retry loop.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cloud-sdk/src/core/client_error.h"
#include "python-module/src/bridge/error_map.h"
#include "python-module/src/bridge/notice.h"
#include "python-module/src/bridge/retry_loop.h"

namespace cloud::py {
namespace {

using namespace std::chrono_literals;

// The shape of the platform error the mappers read.
struct FakeError {
  enum class V { Unauthorized, Forbidden, Http, Middleware, Client, Json, Server, EventSource };
  V v;
  std::string msg;
  std::optional<std::uint16_t> status;
  bool has_http = false, timeout = false, connect = false;
  std::string full = "display: cause";

  V variant() const { return v; }
  // An empty msg is reported as no message at all, so a row built with "" stands for an error that
  // has only its full text to show.
  const std::string* message() const { return msg.empty() ? nullptr : &msg; }
  std::optional<std::uint16_t> server_status() const { return status; }
  // The int itself carries no information; a non-null pointer says that a transport error is
  // attached, and the timeout and connect flags tell its kind.
  const int* http_error() const { return has_http ? &marker : nullptr; }
  bool is_timeout() const { return timeout; }
  bool is_connect() const { return connect; }
  std::string full_text() const { return full; }
  int marker = 0;
};
using V = FakeError::V;

// The values are placed by position, so this helper and the brace-built rows in the tests both
// depend on the order of FakeError's fields.
FakeError err(V v, std::string msg = "", std::optional<std::uint16_t> status = std::nullopt,
              bool has_http = false, bool timeout = false, bool connect = false) {
  FakeError e{v, std::move(msg), status, has_http, timeout, connect, "display: cause", 0};
  return e;
}

TEST(BridgeErrorMap, KindsStatusesAndMessagesPerFamily) {
  struct Case {
    const char* name;
    FakeError error;
    // The sandbox column is also what Document AI must give. The api column differs from it just
    // in the timeout and connect rows, where the status is absent instead of 504 or 503.
    ClientErrorArgs sandbox, api;
  };
  // Rows with an empty message expect the full text. The client row has the message "bad" and
  // expects the full text all the same. Where both transport flags are set the timeout is taken,
  // so the sandbox status is 504 and not 503.
  const std::vector<Case> cases = {
      {"401", err(V::Unauthorized, "Unauthorized"), {"sdk_usage", 401, "Unauthorized"},
       {"sdk_usage", 401, "Unauthorized"}},
      {"403", err(V::Forbidden, "no"), {"sdk_usage", 403, "no"}, {"sdk_usage", 403, "no"}},
      {"server keeps its own message", {V::Server, "Server error", 500},
       {"remote_api", 500, "Server error"}, {"remote_api", 500, "Server error"}},
      {"timeout", {V::Http, "", {}, true, true, false},
       {"connection", 504, "display: cause"}, {"connection", std::nullopt, "display: cause"}},
      {"connect", {V::Http, "", {}, true, false, true},
       {"connection", 503, "display: cause"}, {"connection", std::nullopt, "display: cause"}},
      {"timeout wins over connect", {V::Middleware, "", {}, true, true, true},
       {"connection", 504, "display: cause"}, {"connection", std::nullopt, "display: cause"}},
      {"other transport failure", {V::Http, "", {}, true, false, false},
       {"internal", std::nullopt, "display: cause"}, {"internal", std::nullopt, "display: cause"}},
      {"middleware without transport error", {V::Middleware, "", {}, false, false, false},
       {"internal", std::nullopt, "display: cause"}, {"internal", std::nullopt, "display: cause"}},
      {"client error", err(V::Client, "bad"), {"internal", std::nullopt, "display: cause"},
       {"internal", std::nullopt, "display: cause"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_client_error(ExcType::Sandbox, c.error), c.sandbox);
    EXPECT_EQ(map_client_error(ExcType::DocumentAi, c.error), c.sandbox);
    EXPECT_EQ(map_client_error(ExcType::Api, c.error), c.api);
  }
}

// The same mapping over the platform's own error type: transport failures and
// everything "internal" carry the full text (display and causes).
TEST(BridgeErrorMap, PlatformErrors) {
  using sdk::ClientError;
  // One transport error per outcome: a timeout, a refused connection, and a failure that is
  // neither, which has to end up as "internal" without a status.
  const http::Error timeout{http::Error::Kind::Timeout, "operation timed out", {"after 5 s"}};
  const http::Error refused{http::Error::Kind::Connect, "connect failed", {"Connection refused"}};
  const http::Error tls{http::Error::Kind::Other, "TLS handshake failed", {}};
  struct Case {
    const char* name;
    ClientError error;
    ExcType type;
    const char* kind;
    std::optional<std::uint16_t> status;
    // Selects the text to compare with. A row that sets it to false needs an error that has a
    // message, because the check dereferences the pointer message() returns.
    bool full_text;  // else the error's own message
  };
  const std::vector<Case> cases = {
      {"401", ClientError::unauthorized("Unauthorized"), ExcType::Sandbox, "sdk_usage", 401, false},
      {"403", ClientError::forbidden("denied"), ExcType::Api, "sdk_usage", 403, false},
      {"500", ClientError::server(500, "Server error"), ExcType::Api, "remote_api", 500, false},
      {"timeout sandbox", ClientError::http(timeout), ExcType::Sandbox, "connection", 504, true},
      {"timeout api", ClientError::http(timeout), ExcType::Api, "connection", std::nullopt, true},
      {"refused sandbox", ClientError::http(refused), ExcType::Sandbox, "connection", 503, true},
      {"refused document ai", ClientError::middleware(refused), ExcType::DocumentAi, "connection",
       503, true},
      {"refused api", ClientError::middleware(refused), ExcType::Api, "connection", std::nullopt,
       true},
      {"tls", ClientError::http(tls), ExcType::Sandbox, "internal", std::nullopt, true},
      {"client", ClientError::client("bad id"), ExcType::Sandbox, "internal", std::nullopt, true},
      {"event source", ClientError::event_source("stream ended"), ExcType::Sandbox, "internal",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientErrorArgs args = map_client_error(c.type, c.error);
    EXPECT_EQ(args.kind, c.kind);
    EXPECT_EQ(args.status, c.status);
    EXPECT_EQ(args.message, c.full_text ? c.error.full_text() : *c.error.message());
  }
  // The causes reach the message.
  EXPECT_NE(map_client_error(ExcType::Sandbox, ClientError::http(refused)).message.find(
                "Connection refused"),
            std::string::npos);
}

// The delay is printed with two decimals and rounded, so 4.999 comes out as 5.00. The newline
// belongs to the notice, which lets the writer pass it on as it is.
TEST(BridgeNotice, FormatsTheOneLine) {
  EXPECT_EQ(format_retry_notice("Core sandbox API request", 0.15, 1,
                                "Server error: 503 - Service Unavailable"),
            "Retrying Core sandbox API request after 0.15 seconds. Retry count: 1. Retryable "
            "exception: Server error: 503 - Service Unavailable\n");
  EXPECT_EQ(format_retry_notice("artifact storage request", 4.999, 12, "x"),
            "Retrying artifact storage request after 5.00 seconds. Retry count: 12. Retryable "
            "exception: x\n");
}

// What a server puts in its error text must not add lines to stderr or
// drive the terminal: controls are escaped, the rest passes as it came.
TEST(BridgeNotice, QuotedTextStaysOnItsLine) {
  struct Case {
    const char* name;
    std::string display, shown;
  };
  // Some literals are split, as in "\x9b" "2J", because a hex escape would otherwise take the
  // following digit into itself. The NUL row gives its length of 4, since the string would end at
  // the NUL without it. A C1 control shows as \x9b whether it came as the UTF-8 pair c2 9b or as a
  // bare byte, while c2 a0, the first character above that range, passes. A backslash already in
  // the text is not doubled.
  const Case cases[] = {
      {"line breaks and tab", "a\nRetrying x\r\tb", "a\\nRetrying x\\r\\tb"},
      {"colour and title", "\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 as UTF-8", "\xc2\x9b" "2J\xc2\x85", "\\x9b2J\\x85"},
      {"bytes that are no UTF-8", "\x9b" "2J\xff\xc3", "\\x9b2J\\xff\\xc3"},
      {"text left alone", "caf\xc3\xa9 \xe2\x82\xac \\n \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \\n \xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_retry_notice("artifact storage request", 0.05, 1, c.display),
              "Retrying artifact storage request after 0.05 seconds. Retry count: 1. Retryable "
              "exception: " + c.shown + "\n");
  }
}

TEST(BridgeNotice, WritesWholeLineDropsOnClosedAndReportsOtherErrors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(write_line(fds[1], "hello\n", "stderr"));
  char buf[16] = {};
  // Six bytes are "hello" and its newline. The buffer is zeroed and larger than that, so the
  // string comparison finds its end.
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  close(fds[0]);
  close(fds[1]);
  // A closed descriptor drops the line.
  EXPECT_TRUE(write_line(fds[1], "lost\n", "stderr"));
  // The write to the closed descriptor has to come before this open, which may be given the same
  // number again. On Linux /dev/full opens normally and fails each write with "no space left", an
  // error other than a closed descriptor.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto failed = write_line(full, "x\n", "stderr");
  close(full);
  ASSERT_FALSE(failed);
  // rfind with position 0 compares just the start, so the system's own wording after the prefix is
  // left open.
  EXPECT_EQ(failed.error().rfind("failed printing to stderr: ", 0), 0u) << failed.error();
}

// A child forked while another thread is inside a write (here: stuck on a
// full pipe) must still be able to write its own lines.
TEST(BridgeNotice, AForkedChildWritesWhileTheParentIsMidWrite) {
  int stuck[2];
  ASSERT_EQ(pipe(stuck), 0);
  // Without O_NONBLOCK the filling loop would block on the full pipe; with it, the write that
  // finds no room returns -1 and ends the loop. Sixteen bytes divide a page evenly, so no gap is
  // left into which the shorter line of the writer thread could slip.
  ASSERT_GE(fcntl(stuck[1], F_SETFL, O_NONBLOCK), 0);
  while (write(stuck[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
  }
  ASSERT_GE(fcntl(stuck[1], F_SETFL, 0), 0);  // full, and writes block again
  std::thread writer([&] { (void)write_line(stuck[1], "blocked\n", "stderr"); });
  std::this_thread::sleep_for(100ms);  // the writer now holds the output lock

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // fork copies the memory but just the calling thread. A lock that the writer thread holds at
  // this moment would stay locked in the child, with no thread there to release it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit leaves the child at once, without running the parent's exit handlers or flushing
    // copied stdio buffers, and without going on with the rest of the test. The result of the
    // write travels in the exit code.
    _exit(write_line(out[1], "child\n", "stdout") ? 0 : 1);
  }
  close(out[1]);
  // The wait is bounded, so a child stuck on a lock shows as an empty status and does not hang the
  // test. The status is checked further down, after the thread is joined: a failed ASSERT returns
  // from the function, and destroying a joinable std::thread ends the process.
  const auto status = test_support::wait_for_child(child, 5s);
  // Let the parent's writer finish: a page read makes room for its line. Its
  // descriptor is closed only after it returned.
  char drain[4096];
  ssize_t got = read(stuck[0], drain, sizeof drain);
  writer.join();
  close(stuck[1]);
  while (got > 0) got = read(stuck[0], drain, sizeof drain);
  close(stuck[0]);
  ASSERT_TRUE(status) << "the child waited for a lock its parent's writer held";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  char buf[16] = {};
  EXPECT_EQ(read(out[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "child\n");
  close(out[0]);
}

// A scripted policy: each error is an int; decisions and the clock are fakes.
struct ScriptPolicy {
  // The clock moves just when sleep() is called, so the tests do not really wait and the elapsed
  // time is the exact sum of the requested delays.
  std::chrono::steady_clock::time_point t{};
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> sleeps;
  bool fail_write = false;
  int max_retries = 2;
  std::chrono::nanoseconds window = 30s;

  struct State {
    std::uint64_t retries = 0;
  };
  // The budget is ignored; max_retries alone limits the retries in these tests.
  State make_state(const RetryBudget&) { return {}; }
  // Errors >= 500 are retryable, after 0.15 s times the retry number.
  std::optional<RetryDecision> decide(const int& e, State& s, std::chrono::nanoseconds) {
    // With max_retries at 2, the first two errors of 500 or more get a decision and the third gets
    // none, which makes three attempts in total.
    if (e < 500 || s.retries >= static_cast<std::uint64_t>(max_retries)) return std::nullopt;
    ++s.retries;
    // The count is raised first, so the first delay is 150 ms and the second 300 ms.
    return RetryDecision{150ms * s.retries, s.retries};
  }
  // Error 502 counts as gateway-class.
  bool gateway_window_over(const int& e, std::chrono::nanoseconds elapsed) {
    // Both conditions are needed: a 503 does not end this way however long it lasts. With a window
    // of 100 ms, a 502 is over the limit after the first delay of 150 ms.
    return e == 502 && elapsed >= window;
  }
  std::string display(const int& e) { return "error " + std::to_string(e); }
  std::chrono::steady_clock::time_point now() { return t; }
  void sleep(std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    t += d;
  }
  std::expected<void, std::string> notify(std::string_view line) {
    // A failing write returns before the line is stored, so lines holds just the notices that were
    // written.
    if (fail_write) return std::unexpected(std::string("failed printing to stderr: boom"));
    lines.emplace_back(line);
    return {};
  }
};

TEST(BridgeRetryLoop, RetriesWithNoticesThenSucceeds) {
  ScriptPolicy policy;
  std::vector<int> script = {503, 503};
  int attempts = 0;
  auto out = run_blocking_retry_loop(policy, {"Core sandbox API request", 5, true},
                                     [&]() -> std::expected<std::string, int> {
                                       ++attempts;
                                       // Each call takes one error off the script, and an empty
                                       // script means success. Two entries therefore give two
                                       // failures and an "ok" on the third attempt.
                                       if (!script.empty()) {
                                         int e = script.front();
                                         script.erase(script.begin());
                                         return std::unexpected(e);
                                       }
                                       return "ok";
                                     });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
  EXPECT_EQ(attempts, 3);
  ASSERT_EQ(policy.lines.size(), 2u);
  EXPECT_EQ(policy.lines[0],
            "Retrying Core sandbox API request after 0.15 seconds. Retry count: 1. Retryable "
            "exception: error 503\n");
  EXPECT_NE(policy.lines[1].find("after 0.30 seconds. Retry count: 2."), std::string::npos);
  // There is one delay for each failed attempt and none after the success.
  EXPECT_EQ(policy.sleeps, (std::vector<std::chrono::nanoseconds>{150ms, 300ms}));
}

TEST(BridgeRetryLoop, EndingsWithoutFurtherAttempt) {
  struct Case {
    const char* name;
    int error;
    bool fail_write;
    std::chrono::nanoseconds window;
    int expected_attempts;
    std::size_t expected_notices;
    bool expect_fault;
  };
  // The 503 row uses up both retries: three attempts with two notices between them. In the gateway
  // row no time has passed at the first failure, so the notice is written and the wait of 150 ms
  // runs; just then is the window of 100 ms exceeded, and no second attempt follows.
  const std::vector<Case> cases = {
      {"not retryable: at once, no notice", 404, false, 30s, 1, 0, false},
      {"retries exhausted: last error", 503, false, 30s, 3, 2, false},
      {"gateway window over after the wait", 502, false, 100ms, 1, 1, false},
      {"notice write failure is a fault", 503, true, 30s, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPolicy policy;
    policy.fail_write = c.fail_write;
    policy.window = c.window;
    int attempts = 0;
    // The attempt fails the same way each time, so it is the policy that ends the loop and not a
    // success.
    auto out = run_blocking_retry_loop(policy, {"Core x", 5, true},
                                       [&]() -> std::expected<int, int> {
                                         ++attempts;
                                         return std::unexpected(c.error);
                                       });
    ASSERT_FALSE(out);
    EXPECT_EQ(attempts, c.expected_attempts);
    EXPECT_EQ(policy.lines.size(), c.expected_notices);
    if (c.expect_fault) {
      // The error is a variant: index 1 is a fault of the loop itself, here the failed notice, and
      // index 0 is the error of the last attempt, handed back unchanged.
      ASSERT_EQ(out.error().index(), 1u);
      EXPECT_EQ(std::get<1>(out.error()).message, "failed printing to stderr: boom");
    } else {
      ASSERT_EQ(out.error().index(), 0u);
      EXPECT_EQ(std::get<0>(out.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace cloud::py
