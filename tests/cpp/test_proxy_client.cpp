// The sandbox proxy client: process addressing, the event-stream checks, the
// upload body, and every daemon operation's request against the fake.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;
namespace http = cloud::http;

// Drives a coroutine to its end on the calling thread. Two layers of failure stay apart: a task
// that itself broke (an exception, say) throws here, while an operation's own error is part of T
// and is returned for the test to examine. With T = Result<std::string>, a refused request
// therefore comes back normally.
template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// Process addressing and the managed-name rule.

TEST(ProcessRef, Parse) {
  using Pid = ProcessRef::Pid;
  using Name = ProcessRef::Name;
  struct Case {
    const char* text;
    ProcessRef ref;
  };
  // Only a string made wholly of ASCII digits that fits in 64 bits is a Pid. 18446744073709551615
  // is 2^64 - 1, the largest that fits; one more falls back to a Name instead of wrapping or
  // failing. Leading zeros are lost ("007" is 7), while a sign, a space or an exponent makes a
  // Name.
  const Case cases[] = {
      {"", {Name{""}}},
      {"0", {Pid{0}}},
      {"007", {Pid{7}}},
      {"18446744073709551615", {Pid{18446744073709551615ull}}},
      {"18446744073709551616", {Name{"18446744073709551616"}}},
      {"+5", {Name{"+5"}}},
      {"-1", {Name{"-1"}}},
      {" 5", {Name{" 5"}}},
      {"5 ", {Name{"5 "}}},
      {"1e3", {Name{"1e3"}}},
      {"web", {Name{"web"}}},
      {"\xD9\xA3", {Name{"\xD9\xA3"}}},  // a non-ASCII digit is not a digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_ref(c.text), c.ref) << c.text;
}

TEST(ProcessRef, Segment) {
  using Pid = ProcessRef::Pid;
  using Name = ProcessRef::Name;
  struct Case {
    ProcessRef ref;
    const char* segment;
  };
  // Letters, digits and "-", ".", "_", "~" pass through; other bytes are escaped one by one with
  // upper-case hex, so the two bytes of "\xC3\xA9" give "%C3%A9". "/" has to be escaped, or "a/b"
  // would become two path segments. Dots are escaped only when the whole name is "." or "..".
  const Case cases[] = {
      {{Pid{42}}, "42"},
      {{Pid{0}}, "0"},
      {{Name{"web-1.a_b~c"}}, "web-1.a_b~c"},
      {{Name{"my job"}}, "my%20job"},
      {{Name{"a/b"}}, "a%2Fb"},
      {{Name{"+5"}}, "%2B5"},
      {{Name{"100%"}}, "100%25"},
      {{Name{"\xC3\xA9"}}, "%C3%A9"},
      {{Name{""}}, ""},
      {{Name{"18446744073709551616"}}, "18446744073709551616"},
      // a dot segment would be resolved away on the way to the daemon
      {{Name{"."}}, "%2E"},
      {{Name{".."}}, "%2E%2E"},
      {{Name{"..."}}, "..."},
      {{Name{".a"}}, ".a"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_process_ref_segment(c.ref), c.segment);
  // process_segment parses and then formats, so the text goes out in its parsed form: "007" is
  // read as Pid 7 and written "7".
  EXPECT_EQ(process_segment("007"), "7");
}

TEST(ManagedName, Rule) {
  constexpr const char* kEmpty = "managed process name must not be empty";
  constexpr const char* kSlash = "managed process name must not contain '/'";
  constexpr const char* kDigits =
      "managed process name must not be all digits; numeric strings are reserved for PID "
      "addressing";
  // The message is compared without its prefix here; the test adds "Client error: ", which
  // display() puts in front for this variant.
  struct Case {
    const char* name;
    const char* error;  // null: accepted
  };
  // The digits rule needs digits only, so "-1", "12a" and " 12" pass, and "12/34" is refused for
  // its slash. Blank-looking names such as "\t" are accepted, since only the empty string counts
  // as empty.
  const Case cases[] = {
      {"", kEmpty},      {"a/1", kSlash},   {"12/34", kSlash},   {"/", kSlash},
      {"123", kDigits},  {"0", kDigits},    {"-1", nullptr},     {"12a", nullptr},
      {" 12", nullptr},  {"web server", nullptr}, {"\t", nullptr}, {".", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_managed_process_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name;
      // An accepted name must also parse as a Name. Otherwise a process could be started under a
      // name that later calls would take for a PID and send to another process.
      EXPECT_TRUE(std::holds_alternative<ProcessRef::Name>(parse_process_ref(c.name).ref));
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().variant(), ErrorVariant::Client);
    EXPECT_EQ(r.error().display(), std::string("Client error: ") + c.error);
  }
}

// ---------------------------------------------------------------------------
// The event-stream content-type test.

TEST(EventStreamContentType, Test) {
  struct Case {
    http::Headers headers;
    const char* type;  // as the message shows it
    bool stream;
  };
  // The value is lower-cased and then searched for "text/event-stream" anywhere in it, which is
  // why "x;\ttext/event-stream" passes. A control byte other than tab, or a non-ASCII byte, makes
  // the whole value count as empty, even though the wanted type is in it.
  const Case cases[] = {
      {{{"Content-Type", "text/event-stream"}}, "text/event-stream", true},
      {{{"content-type", "Text/Event-Stream; charset=utf-8"}}, "text/event-stream; charset=utf-8", true},
      {{{"Content-Type", "TEXT/EVENT-STREAM"}}, "text/event-stream", true},
      {{{"Content-Type", "x;\ttext/event-stream"}}, "x;\ttext/event-stream", true},
      {{{"Content-Type", "application/json"}}, "application/json", false},
      {{}, "", false},
      {{{"Content-Type", "text/event-stream\x01"}}, "", false},
      {{{"Content-Type", "text/event-stream\xC3\xA9"}}, "", false},
      // only the first content-type counts
      {{{"Content-Type", "text/plain"}, {"Content-Type", "text/event-stream"}}, "text/plain", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_stream_content_type(c.headers), c.type);
    // The path serves only to build the message, so any path would do here. With no usable header
    // the message ends right after "content-type: ".
    auto r = check_event_stream_content_type("/api/v1/processes/7/stdout/follow", c.headers);
    EXPECT_EQ(r.has_value(), c.stream) << c.type;
    if (!r) {
      EXPECT_EQ(r.error().display(),
                std::string("Client error: expected text/event-stream response from "
                            "/api/v1/processes/7/stdout/follow, got content-type: ") +
                    c.type);
    }
  }
}

// ---------------------------------------------------------------------------
// Upload bodies.

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/proxy-upload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so the files go away with
  // the directory on every such path.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write_file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it.
    // The file is complete before its path is returned, so a caller can measure it at once.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

// Test content that repeats every 23 bytes. 4096 is not a multiple of 23 (the remainder is 2), so
// byte 0 is 'a' and byte 4096 is 'c': a block sent twice, skipped or swapped shows up in a
// comparison. A shorter pattern is always a prefix of a longer one, which the upload checks use.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// What a source gave until it stopped. On a failure, error is set and the pieces read before it
// are kept, so a test can check both.
struct Drained {
  std::vector<std::size_t> pieces;
  std::string bytes;
  std::optional<std::string> error;
};

// Pulls pieces until the source reports an error or gives an empty piece, which marks the end of
// the body. The pointer is taken by value, so the coroutine's frame keeps the source alive across
// each suspension.
rt::awaitable<Drained> drain(std::shared_ptr<UploadBodySource> source) {
  Drained d;
  for (;;) {
    auto piece = co_await source->next();
    if (!piece) {
      d.error = piece.error();
      co_return d;
    }
    if (piece->empty()) co_return d;
    d.pieces.push_back(piece->size());
    d.bytes += *piece;
  }
}

// Takes the totals already queued, without waiting. It removes them, so a second call returns only
// what was sent since; call it once the upload is over to see the full list.
std::vector<std::uint64_t> totals(UploadProgressReceiver& rx) {
  std::vector<std::uint64_t> out;
  while (auto t = rx.try_receive()) out.push_back(*t);
  return out;
}

using UploadBody = TempDir;

TEST_F(UploadBody, PiecesLengthAndProgress) {
  // file_size is what is on disk and announced is the length promised for the body. They differ
  // where a case imitates a file that changed after it was measured.
  struct Case {
    std::size_t file_size;
    std::uint64_t announced;
    std::vector<std::size_t> pieces;
    std::vector<std::uint64_t> totals;
    bool fails;
  };
  // Pieces are at most 4096 bytes, and each one is followed by the running total: 10000 gives
  // 4096, 4096 and 1808, with totals 4096, 8192 and 10000. An empty file gives neither pieces nor
  // totals. In the last case 4096 + 904 = 5000 bytes arrive, and the read after them fails.
  const Case cases[] = {
      {10000, 10000, {4096, 4096, 1808}, {4096, 8192, 10000}, false},
      {4096, 4096, {4096}, {4096}, false},
      {0, 0, {}, {}, false},
      // the file grew after it was measured: never more than announced
      {5000, 4100, {4096, 4}, {4096, 4100}, false},
      // the file shrank: fails instead of sending a short body
      {5000, 9000, {4096, 904}, {4096, 5000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size);
    auto path = write_file("f", pattern(c.file_size));
    auto file = open_upload_file_blocking(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, c.file_size);
    auto channel = UploadProgressChannel::make();
    // The announced length is passed in place of file->size, so the source works with a length
    // that may disagree with the file.
    auto source = std::make_shared<UploadBodySource>(file->fd, c.announced, channel.sender);
    // The test gives up its own sender. The source's copy is then the only one left, and
    // finished() below depends on the source alone.
    channel.sender = UploadProgressSender{};
    auto d = run(drain(source));
    EXPECT_EQ(d.pieces, c.pieces);
    // The bytes must be a prefix of the file, whatever their number. The length itself is already
    // fixed by the comparison of the pieces.
    EXPECT_EQ(d.bytes, pattern(c.file_size).substr(0, d.bytes.size()));
    EXPECT_EQ(d.error.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(*d.error, "local file ended after 5000 of its announced 9000 bytes");
    }
    EXPECT_EQ(totals(channel.receiver), c.totals);
    EXPECT_FALSE(channel.receiver.finished());  // the source still holds a sender
    // Reading to the end does not close the channel; finish() does, by releasing the source's
    // sender. The queue was emptied above, so nothing else keeps the receiver from being finished.
    source->finish();
    EXPECT_TRUE(channel.receiver.finished());
  }
}

// The engine may still be waiting for a piece when the upload ends (the daemon
// answered before taking the whole body). The file must stay the source's own
// until that read is over: a descriptor closed under it can be given to
// another file at once, which the read would then consume.
TEST_F(UploadBody, EndingWhileAPieceIsReadLeavesOtherFilesAlone) {
  auto file = open_upload_file_blocking(write_file("f", pattern(100)));
  ASSERT_TRUE(file);
  auto channel = UploadProgressChannel::make();
  auto source = std::make_shared<UploadBodySource>(file->fd, 100, channel.sender);
  channel.sender = UploadProgressSender{};

  // Every thread of the blocking pool is held, so the piece's read waits in
  // the pool's queue. The holders share their state, not this frame: they
  // may still be waking after the test has returned.
  auto& pool = rt::runtime().blocking_pool();
  // This must equal the number of threads in the blocking pool. With a larger number the wait
  // below would never end, because some holders could not start; with a smaller one a free thread
  // would run the read at once and the test would prove nothing.
  const std::size_t threads = rt::runtime().worker_count();
  // Shared by the test and the holders, under m. holding counts the pool threads that are now
  // blocked, and release lets all of them go.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    std::size_t holding = 0;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  for (std::size_t i = 0; i < threads; ++i) {
    // The shared pointer is captured by value, so each holder keeps the mutex and the condition
    // variable alive until it has left them.
    boost::asio::post(pool, [hold] {
      std::unique_lock lock(hold->m);
      ++hold->holding;
      // The test and the holders wait on the same condition variable for different things. Waking
      // only one waiter could pick a holder, which would go back to sleep and leave the test
      // waiting.
      hold->cv.notify_all();
      hold->cv.wait(lock, [&] { return hold->release; });
    });
  }
  {
    std::unique_lock lock(hold->m);
    // Going on before all holders run would leave a pool thread free for the piece's read.
    hold->cv.wait(lock, [&] { return hold->holding == threads; });
  }
  std::promise<std::expected<std::string, std::string>> piece;
  // The callback gets the task's outcome around the piece's own result. Both kinds of failure are
  // folded into the one error string, so the promise is set in either case. It refers to the local
  // promise, which is why the test must wait for the future before it returns.
  rt::spawn(source->next(), [&](auto r) { piece.set_value(r ? std::move(*r) : std::unexpected(r.error().text)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the read is queued by now

  // Ends the upload while its read is still queued. The sender must be released right away,
  // without waiting for that read, as the next line checks.
  source->finish();
  EXPECT_TRUE(channel.receiver.finished());
  const std::string other_path = write_file("other", "someone else's bytes");
  // open returns the lowest free descriptor number. Had finish() closed the upload's file, this
  // file could be given that number, and the queued read would then go to it.
  const int other = ::open(other_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    std::lock_guard lock(hold->m);
    hold->release = true;
  }
  hold->cv.notify_all();
  auto got = piece.get_future().get();
  // Seeking by 0 from the current position only reports the offset. It is still 0 unless someone
  // read through this descriptor.
  EXPECT_EQ(::lseek(other, 0, SEEK_CUR), 0) << "the ended upload read another file";
  // A read at a given position would not move the offset, so the content is checked as well. The
  // piece may be an error or the upload's own bytes; both are fine here.
  EXPECT_FALSE(got && got->find("someone") != std::string::npos);
  EXPECT_TRUE(channel.receiver.finished());
  ::close(other);
}

TEST_F(UploadBody, MissingFileIsIo) {
  auto r = open_upload_file_blocking(dir_ + "/absent");
  // The error carries the system's code: 2 is ENOENT. For this variant display() is the system
  // text alone, without a prefix such as "Client error: ".
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::Io);
  EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
}

// A zero byte would end the name the system sees: "f\0.txt" would open "f".
TEST_F(UploadBody, NameWithAZeroByteIsRefused) {
  const std::string path = write_file("f", "not the named file");
  // The length 5 (the zero byte and ".txt") is needed, because a string built from the bare
  // literal would stop at the zero byte and be empty. The file "f" exists, so a name cut short
  // would open with success and not merely fail in another way.
  auto r = open_upload_file_blocking(path + std::string("\0.txt", 5));
  ASSERT_FALSE(r) << "opened " << path;
  EXPECT_EQ(r.error().variant(), ErrorVariant::Io);
  EXPECT_EQ(r.error().display(), "Invalid argument (os error 22)");
}

TEST(UploadProgress, ChannelEndsAfterLastTotalAndSkipsWithoutReceiver) {
  auto ch = UploadProgressChannel::make();
  // A copied sender counts as a sender of its own. The channel stays open after the first is
  // dropped and ends only when this one is dropped too.
  auto second = ch.sender;
  ch.sender.send(1);
  second.send(2);
  ch.sender = UploadProgressSender{};
  EXPECT_FALSE(ch.receiver.finished());
  second = UploadProgressSender{};
  // queued totals survive the senders
  auto got = run([](UploadProgressReceiver& rx) -> rt::awaitable<std::vector<std::uint64_t>> {
    // receive() gives the queued totals first and then nothing, since no sender is left: 1, 2,
    // end. With a sender still alive this loop would wait for ever.
    std::vector<std::uint64_t> out;
    while (auto t = co_await rx.receive()) out.push_back(*t);
    co_return out;
  }(ch.receiver));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));

  auto lonely = UploadProgressChannel::make();
  // The copy outlives the receiver, which is moved into the inner block below and destroyed at its
  // closing brace. The send after it thus meets a channel with no receiving end.
  auto sender = lonely.sender;
  { auto gone = std::move(lonely.receiver); }
  sender.send(5);  // no receiver: skipped, no failure
}

// ---------------------------------------------------------------------------
// Against the fake.

struct Recorded {
  std::string method;
  std::string target;
  // Kept as a list and not a map, in the order received and with the spelling received, because
  // the tests compare the order of headers as well as their values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Decodes standard base64. bits says how far val must be shifted to bring the next whole byte to
// the bottom; below zero, more input is needed. For "YQ==", Y is 24 (bits -2) and Q is 16 (bits
// 4), so val is 24 * 64 + 16 = 1552, and 1552 >> 4 is 97, the letter 'a'.
std::string b64decode(std::string_view in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    // The padding sign is not in the alphabet, so it ends the decoding here, as would any other
    // foreign character.
    if (pos == std::string::npos) break;
    // val is never cleared. Its old high bits run off the top, which is well defined for an
    // unsigned type, and at most the low 12 bits are used for a byte.
    val = (val << 6) + static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Turns the fake's log into records. Text that is not JSON throws, but the members are read
// without a test, so each record must have "method", "target", "headers" and "body_b64".
std::vector<Recorded> parse_requests(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad requests json: " + v.error().text());
  std::vector<Recorded> out;
  for (const auto& r : v->as_array()) {
    Recorded rec;
    rec.method = r.find("method")->as_string();
    rec.target = r.find("target")->as_string();
    for (const auto& h : r.find("headers")->as_array()) {
      // Each header is a two-element array of name and value. That form keeps repeated names and
      // their order, which an object would not.
      rec.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    }
    rec.body = b64decode(r.find("body_b64")->as_string());
    out.push_back(std::move(rec));
  }
  return out;
}

// One fake server serves a whole suite, as its static set-up runs once per suite, and each test
// starts by resetting it. Scripts and recorded requests therefore do not carry over from one test
// to the next. The alias ProxyUpload names a second suite, which gets a server of its own.
class ProxyFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new cloud::testing::FakePlatform(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  // An absent value and an empty one differ: no hint leaves the route-hint header out, while an
  // empty hint sends it with an empty value. RoutingHeaders checks both.
  SandboxProxyClient client(std::optional<std::string> host, std::optional<std::string> hint,
                            std::optional<std::string> sandbox_id) {
    auto transport =
        build_http_transport(HttpTransportConfig(fake_->base_url()).with_api_key("key-1"));
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a
    // client.
    EXPECT_TRUE(transport);
    return SandboxProxyClient{std::move(*transport), std::move(host), std::move(hint),
                              std::move(sandbox_id)};
  }
  // The usual client of a remote proxy.
  SandboxProxyClient remote() { return client(std::nullopt, "", "sbx-1"); }

  // Registers one response for a method and path. The parts are pasted into JSON text as they are,
  // so method and path must not contain quotes or backslashes, and resp must itself be a JSON
  // object, such as {"status":200}.
  void script(const std::string& method, const std::string& path, const std::string& resp) {
    fake_->script(R"({"method":")" + method + R"(","path":")" + path + R"(","responses":[)" +
                  resp + "]}");
  }
  std::vector<Recorded> requests() { return parse_requests(fake_->requests_json()); }
  // For tests that expect exactly one request. With any other number the test is marked as failed
  // but goes on, with an empty record if there was none, so the later comparisons still report
  // what they found.
  Recorded only_request() {
    auto r = requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Recorded{} : r.front();
  }

  // Static because the suite's set-up runs before any fixture object exists, and GoogleTest makes
  // a new fixture object for each test.
  static cloud::testing::FakePlatform* fake_;
};
cloud::testing::FakePlatform* ProxyFake::fake_ = nullptr;

// Finds the first header of that name, ignoring case. An absent header gives nullopt and a header
// with an empty value gives "", a difference the tests rely on.
std::optional<std::string> header(const Recorded& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    // The sizes are compared first because std::equal reads as many characters of name as n has,
    // and would run past the end of a shorter one.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return std::nullopt;
}

constexpr const char* kProcessJson =
    R"({"pid":7,"status":"running","command":"sh","started_at":"t0"})";
// What kProcessJson becomes after decoding and encoding again. Members the answer left out get
// their defaults: null for the optional ones, false for the two flags and an empty list for args.
constexpr const char* kProcessText =
    R"({"handle":null,"pid":7,"status":"running","exit_code":null,"signal":null,)"
    R"("oom_killed":false,"stdin_writable":false,"command":"sh","args":[],"started_at":"t0",)"
    R"("ended_at":null,"managed":null})";

// Parses text into a value whose object members are sorted by name, so {"name":..,"command":..} is
// sent with command first. The expected bodies in the table are written in that order. Bad text
// throws, as it would be a mistake in the test itself.
json::Value sorted_json(std::string_view text) {
  auto v = json::parse(text, json::ObjectOrder::Sorted);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

// What an operation gave: its result as text and its trace id.
struct Outcome {
  std::string text;
  std::string trace_id;
};

// Brings an operation's typed result into the common form, so that operations with different
// result types fit in one table. show turns the value into text. An error throws, which ends the
// row through ASSERT_NO_THROW.
template <class T, class Show>
Outcome outcome(Result<Decoded<T>> r, Show show) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().display());
  return {show(r->value), r->trace_id};
}
// For operations whose answer has no content to return: the string in the result is the trace id,
// and the text stays empty.
Outcome outcome(Result<std::string> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().display());
  return {"", *r};
}

// Writes each event as one JSON line with its own line end. No events give "", and a missing or
// extra event changes the text.
std::string events_text(const std::vector<OutputEvent>& events) {
  std::string out;
  for (const auto& e : events) out += encode_output_event(e) + "\n";
  return out;
}
std::string run_events_text(const std::vector<RunProcessEvent>& events) {
  std::string out;
  for (const auto& e : events) out += encode_run_process_event(e) + "\n";
  return out;
}

struct OpCase {
  const char* name;
  const char* method;
  const char* path;       // scripted and expected path
  std::string response;   // the fake's answer
  std::function<Outcome(const SandboxProxyClient&)> call;
  // Differs from path where there is a query: the upload is scripted for "/api/v1/files" but
  // arrives as "/api/v1/files?path=%2Fdst%2Ff".
  const char* target;     // expected request target
  // Compared by name, value and order, directly after the three route headers.
  std::vector<std::pair<std::string, std::string>> own_headers;  // after the route headers
  std::vector<std::string> trailing;  // header names after User-Agent
  std::string body;
  std::string result;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJsonType{{"content-type", "application/json"}};
// A POST without a body names its length itself. The lower-case spelling sets this header apart
// from the "Content-Length" that appears after User-Agent and is listed under trailing.
const Headers kLength0{{"content-length", "0"}};
const Headers kAcceptStream{{"accept", "text/event-stream"}};

// One row per operation, each with its scripted answer, its call and the request and result
// expected. The rows are used after this function has returned, so the lambdas that need info,
// output or upload_path capture them by copy; references to the two local helpers would dangle.
std::vector<OpCase> op_cases(const std::string& upload_path) {
  const auto info = [](const ProcessInfo& p) { return encode_process_info(p); };
  const auto output = [](const OutputResponse& o) { return encode_output_response(o); };
  // Two chunks with four blocks between them, of which only two are events for the caller: "ping"
  // is not JSON, and a line that starts with a colon is a comment in the event-stream format.
  const std::string sse =
      R"({"sse":["data: {\"line\":\"a\",\"timestamp\":1,\"stream\":\"stdout\"}\n\n",)"
      R"("data: ping\n\n: comment\n\n","data: {\"line\":\"b\",\"timestamp\":null}\n\n"]})";
  // The second event came without "stream", which is written as null. The ping and the comment
  // leave no trace.
  const std::string follow_result =
      "{\"line\":\"a\",\"timestamp\":1,\"stream\":\"stdout\"}\n"
      "{\"line\":\"b\",\"timestamp\":null,\"stream\":null}\n";
  return {
      {"start", "POST", "/api/v1/processes", R"({"json":)" + std::string(kProcessJson) + "}",
       [=](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_start_process(
                            c, sorted_json(R"({"name":"worker-1","command":"sh","args":["-c"]})"))),
                        info);
       },
       "/api/v1/processes", kJsonType, {"Content-Length"},
       R"({"args":["-c"],"command":"sh","name":"worker-1"})", kProcessText},
      {"list", "GET", "/api/v1/processes",
       R"({"json":{"processes":[)" + std::string(kProcessJson) + R"(],"extra":true}})",
       [](const SandboxProxyClient& c) {
         // The unknown member "extra" is dropped. This result goes through a JSON value, which
         // prints its members sorted, so its text has another member order than kProcessText.
         return outcome(run(sandbox_proxy_list_processes(c)), [](const std::vector<ProcessInfo>& l) {
           return json::to_string(process_info_to_value(l));
         });
       },
       "/api/v1/processes", {}, {}, "",
       R"([{"args":[],"command":"sh","ended_at":null,"exit_code":null,"handle":null,)"
       R"("managed":null,"oom_killed":false,"pid":7,"signal":null,"started_at":"t0",)"
       R"("status":"running","stdin_writable":false}])"},
      {"get", "GET", "/api/v1/processes/7", R"({"json":)" + std::string(kProcessJson) + "}",
       [=](const SandboxProxyClient& c) {
         // "007" is an all-digit reference, so the request goes to process 7, not to a process
         // with that name.
         return outcome(run(sandbox_proxy_get_process(c, "007")), info);
       },
       "/api/v1/processes/7", {}, {}, "", kProcessText},
      {"kill", "DELETE", "/api/v1/processes/my%20job", R"({"body":"not read"})",
       [](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_kill_process(c, "my job"))); },
       "/api/v1/processes/my%20job", {}, {}, "", ""},
      {"restart", "POST", "/api/v1/processes/web/restart",
       R"({"json":)" + std::string(kProcessJson) + "}",
       [=](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_restart_process(c, "web")), info);
       },
       "/api/v1/processes/web/restart", kLength0, {}, "", kProcessText},
      {"signal", "POST", "/api/v1/processes/a%2Fb/signal", R"({"json":{"success":false}})",
       [](const SandboxProxyClient& c) {
         // The number is sent as given, even -1. An answer of "success": false is still a
         // completed operation, not an error; the caller has to look at the value.
         return outcome(run(sandbox_proxy_send_signal(c, "a/b", -1)),
                        [](const SendSignalResponse& r) { return encode_send_signal_response(r); });
       },
       "/api/v1/processes/a%2Fb/signal", kJsonType, {"Content-Length"}, R"({"signal":-1})",
       R"({"success":false})"},
      {"write stdin", "POST", "/api/v1/processes/9/stdin", R"({"status":204})",
       [](const SandboxProxyClient& c) {
         // The explicit length keeps the zero byte in the middle. The body is sent as raw bytes,
         // with content-length 4 and no content type.
         return outcome(run(sandbox_proxy_write_stdin(c, "9", std::string("a\0b\n", 4))));
       },
       "/api/v1/processes/9/stdin", {{"content-length", "4"}}, {}, std::string("a\0b\n", 4), ""},
      {"write stdin empty", "POST", "/api/v1/processes/9/stdin", R"({"status":200})",
       [](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_write_stdin(c, "9", ""))); },
       "/api/v1/processes/9/stdin", kLength0, {}, "", ""},
      {"close stdin", "POST", "/api/v1/processes/web/stdin/close", R"({"status":200})",
       [](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_close_stdin(c, "web"))); },
       "/api/v1/processes/web/stdin/close", kLength0, {}, "", ""},
      {"stdout", "GET", "/api/v1/processes/7/stdout",
       R"({"json":{"pid":7,"lines":["a","b"],"line_count":5}})",
       [=](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_get_stdout(c, "7")), output); },
       "/api/v1/processes/7/stdout", {}, {}, "", R"({"pid":7,"lines":["a","b"],"line_count":5})"},
      {"stderr", "GET", "/api/v1/processes/7/stderr",
       R"({"json":{"pid":7,"lines":[],"line_count":0}})",
       [=](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_get_stderr(c, "7")), output); },
       "/api/v1/processes/7/stderr", {}, {}, "", R"({"pid":7,"lines":[],"line_count":0})"},
      {"output", "GET", "/api/v1/processes/web/output",
       R"({"json":{"pid":1,"lines":["x"],"line_count":1}})",
       [=](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_get_output(c, "web")), output); },
       "/api/v1/processes/web/output", {}, {}, "", R"({"pid":1,"lines":["x"],"line_count":1})"},
      {"follow stdout", "GET", "/api/v1/processes/7/stdout/follow", sse,
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_follow_stdout(c, "7")), events_text);
       },
       "/api/v1/processes/7/stdout/follow", kAcceptStream, {}, "", follow_result},
      {"follow stderr", "GET", "/api/v1/processes/7/stderr/follow", sse,
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_follow_stderr(c, "7")), events_text);
       },
       "/api/v1/processes/7/stderr/follow", kAcceptStream, {}, "", follow_result},
      {"follow output", "GET", "/api/v1/processes/7/output/follow", sse,
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_follow_output(c, "7")), events_text);
       },
       "/api/v1/processes/7/output/follow", kAcceptStream, {}, "", follow_result},
      {"run", "POST", "/api/v1/processes/run",
       R"({"sse":["data: {\"pid\":42,\"started_at\":\"t0\"}\n\n",)"
       R"("data: {\"exit_code\":0}\n\ndata: {\"line\":\"late\",\"timestamp\":2}\n\n"]})",
       [](const SandboxProxyClient& c) {
         // no managed-name test for a run
         return outcome(run(sandbox_proxy_run_process(c, sorted_json(R"({"name":"123","cmd":"x"})"))),
                        run_events_text);
       },
       "/api/v1/processes/run", {{"accept", "text/event-stream"}, {"content-type", "application/json"}},
       {"Content-Length"}, R"({"cmd":"x","name":"123"})",
       "{\"pid\":42,\"started_at\":\"t0\"}\n"
       "{\"exit_code\":0,\"signal\":null,\"oom_killed\":false}\n"
       "{\"line\":\"late\",\"timestamp\":2,\"stream\":null}\n"},
      {"read file", "GET", "/api/v1/files", R"({"body_b64":"AAEC/w=="})",
       [](const SandboxProxyClient& c) {
         // A query value is form-encoded, so a space becomes "+", where a process name in the path
         // has "%20". The answer holds bytes that are not text, and they must come back unchanged,
         // including the zero byte.
         return outcome(run(sandbox_proxy_read_file(c, "a b/c.txt")),
                        [](const std::string& bytes) { return bytes; });
       },
       "/api/v1/files?path=a+b%2Fc.txt", {}, {}, "", std::string("\x00\x01\x02\xff", 4)},
      {"write file", "PUT", "/api/v1/files", R"({"status":201})",
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_write_file(c, "x*y-z._", "hello")));
       },
       "/api/v1/files?path=x*y-z._", {}, {"Content-Length"}, "hello", ""},
      {"delete file", "DELETE", "/api/v1/files", R"({"status":200})",
       [](const SandboxProxyClient& c) { return outcome(run(sandbox_proxy_delete_file(c, ""))); },
       "/api/v1/files?path=", {}, {}, "", ""},
      {"upload", "PUT", "/api/v1/files", R"({"status":200})",
       [=](const SandboxProxyClient& c) {
         // The body is streamed from the file, so its length is stated up front: the 5000 bytes
         // that the test wrote to upload_path.
         return outcome(run(sandbox_proxy_upload_file(c, "/dst/f", upload_path)));
       },
       "/api/v1/files?path=%2Fdst%2Ff", {{"content-length", "5000"}}, {}, pattern(5000), ""},
      {"list directory", "GET", "/api/v1/files/list",
       R"({"json":{"path":"/w","entries":[{"name":"a","is_dir":true}]}})",
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_list_directory(c, "/w")),
                        [](const ListDirectoryResponse& r) { return encode_list_directory_response(r); });
       },
       "/api/v1/files/list?path=%2Fw", {}, {}, "",
       R"({"path":"/w","entries":[{"name":"a","is_dir":true,"size":null,"modified_at":null}]})"},
      {"pty", "POST", "/api/v1/pty", R"({"body":"{\"z\":1,\"id\":\"p\"} ignored"})",
       [](const SandboxProxyClient& c) {
         // The answer is read up to the end of its first JSON value, and the text after it is
         // ignored. The members come back sorted, so "id" is before "z".
         return outcome(run(sandbox_proxy_create_pty_session(c, sorted_json(R"({"b":1,"c":2,"a":3})"))),
                        [](const json::Value& v) { return json::to_string(v); });
       },
       "/api/v1/pty", kJsonType, {"Content-Length"}, R"({"a":3,"b":1,"c":2})", R"({"id":"p","z":1})"},
      {"info", "GET", "/api/v1/info",
       R"({"json":{"version":"1","uptime_secs":3,"running_processes":1,"total_processes":2,"x":0}})",
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_get_info(c)),
                        [](const DaemonInfo& d) { return encode_daemon_info(d); });
       },
       "/api/v1/info", {}, {}, "",
       R"({"version":"1","uptime_secs":3,"running_processes":1,"total_processes":2})"},
      {"health", "GET", "/api/v1/health", R"({"json":{"healthy":false}})",
       [](const SandboxProxyClient& c) {
         return outcome(run(sandbox_proxy_check_health(c)),
                        [](const HealthResponse& h) { return encode_health_response(h); });
       },
       "/api/v1/health", {}, {}, "", R"({"healthy":false})"},
      {"sign blob", "POST", "/api/v1/blob/sign", R"({"json":{"uri":"https://u","b":[1]}})",
       [](const SandboxProxyClient& c) {
         // The alternative held decides the "kind" that is written: Blob gives "blob" and GetBlob
         // gives "get_blob". The request keeps target before op, while the free-form answer comes
         // back sorted, with "b" before "uri".
         BlobSignRequest req{{BlobSignTarget::Blob{"s3://b/k"}}, {BlobSignOp::GetBlob{}}};
         return outcome(run(sandbox_proxy_sign_blob(c, req)),
                        [](const json::Value& v) { return json::to_string(v); });
       },
       "/api/v1/blob/sign", kJsonType, {"Content-Length"},
       R"({"target":{"kind":"blob","uri":"s3://b/k"},"op":{"kind":"get_blob"}})",
       R"({"b":[1],"uri":"https://u"})"},
  };
}

// Takes the trace id out of a traceparent header: 2 characters of version, a dash, 32 of trace id,
// a dash, 16 of span id, a dash and 2 of flags, 55 in all, so the id starts at 3. A missing header
// or another length gives "".
std::string traceparent_id(const Recorded& r) {
  auto tp = header(r, "traceparent");
  return tp && tp->size() == 55 ? tp->substr(3, 32) : "";
}

TEST_F(ProxyFake, EveryOperationsRequestAndResult) {
  char tmpl[] = "/tmp/proxy-op-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string upload_path = std::string(tmpl) + "/f";
  std::ofstream(upload_path, std::ios::binary) << pattern(5000);

  auto c = remote();
  for (const auto& op : op_cases(upload_path)) {
    SCOPED_TRACE(op.name);
    // Clears the previous row's script and requests, so that only_request() counts this row's
    // request alone.
    fake_->reset();
    script(op.method, op.path, op.response);
    Outcome got;
    // run() and outcome() report failures by throwing. This turns such a throw into a failure
    // under the row's name.
    ASSERT_NO_THROW(got = op.call(c));
    EXPECT_EQ(got.text, op.result);
    auto r = only_request();
    EXPECT_EQ(r.method, op.method);
    EXPECT_EQ(r.target, op.target);
    EXPECT_EQ(r.body, op.body);
    // The id returned to the caller has to be the one that was sent, or it could not be used to
    // find the request's trace. The length check after it rules out two empty strings being equal.
    EXPECT_EQ(got.trace_id, traceparent_id(r));
    EXPECT_EQ(got.trace_id.size(), 32u);

    // Built in the order of sending: host, sandbox id, route hint, the operation's own headers,
    // traceparent, authorization and user agent. The comparison below therefore checks the order
    // too.
    Headers expected{{"Host", "127.0.0.1:" + std::to_string(fake_->port())},
                     {"X-Quillmarsh-Sandbox-Id", "sbx-1"},
                     {"X-Quillmarsh-Route-Hint", ""}};
    expected.insert(expected.end(), op.own_headers.begin(), op.own_headers.end());
    // The span id is not known beforehand, so it is copied from the request. At this point
    // expected.size() is the index at which traceparent must stand, and its span id starts at 2 +
    // 1 + 32 + 1 = 36. What is really checked is the version, the trace id and the flags.
    expected.emplace_back("traceparent", "00-" + got.trace_id + "-" +
                                             (r.headers.size() > expected.size()
                                                  ? r.headers[expected.size()].second.substr(36, 16)
                                                  : "") +
                                             "-01");
    expected.emplace_back("Authorization", "Bearer key-1");
    expected.emplace_back("User-Agent", default_user_agent());
    // The smaller of the two sizes keeps the range inside the request when fewer headers arrived;
    // the comparison then fails in the normal way.
    Headers head(r.headers.begin(), r.headers.begin() + std::min(r.headers.size(), expected.size()));
    EXPECT_EQ(head, expected);
    std::vector<std::string> trailing;
    for (std::size_t i = expected.size(); i < r.headers.size(); ++i) trailing.push_back(r.headers[i].first);
    // the transport's own Accept comes last unless the operation named one
    std::vector<std::string> expected_trailing;
    if (!header(r, "accept") || *header(r, "accept") == "*/*") expected_trailing.push_back("Accept");
    expected_trailing.insert(expected_trailing.end(), op.trailing.begin(), op.trailing.end());
    EXPECT_EQ(trailing, expected_trailing);
    if (op.own_headers == kAcceptStream || std::string(op.name) == "run") {
      EXPECT_EQ(header(r, "accept"), "text/event-stream");
    }
    // A content type is allowed only in the rows whose own headers are kJsonType, and for "run",
    // which lists it together with accept. In particular uploads and stdin writes must not send
    // one.
    EXPECT_FALSE(header(r, "content-type") && op.own_headers != kJsonType &&
                 op.name != std::string("run"))
        << "unexpected content type";
  }
  std::filesystem::remove_all(tmpl);
}

// Reduces an operation to its trace id, so that operations with different value types have one
// common type in the table. The awaitable is a parameter taken by value: it is moved into this
// coroutine's frame and stays there until it is awaited.
template <class T>
rt::awaitable<Result<std::string>> trace_of(rt::awaitable<Result<Decoded<T>>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->trace_id);
}

// An operation holds its own copy of the client, so one that starts only after
// its caller dropped that client (as an awaitable call's task may) still sends
// with it.
TEST_F(ProxyFake, AnOperationKeepsItsClient) {
  using Start = std::function<rt::awaitable<Result<std::string>>(const SandboxProxyClient&)>;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string response;
    Start start;
  };
  const Case cases[] = {
      {"info", "GET", "/api/v1/info",
       R"({"json":{"version":"1","uptime_secs":0,"running_processes":0,"total_processes":0}})",
       [](const SandboxProxyClient& p) { return trace_of(sandbox_proxy_get_info(p)); }},
      {"kill", "DELETE", "/api/v1/processes/7", R"({"status":200})",
       [](const SandboxProxyClient& p) { return sandbox_proxy_kill_process(p, "7"); }},
      {"write file", "PUT", "/api/v1/files", R"({"status":201})",
       [](const SandboxProxyClient& p) { return sandbox_proxy_write_file(p, "/a", "x"); }},
      {"follow", "GET", "/api/v1/processes/7/stdout/follow",
       R"({"sse":["data: {\"line\":\"a\",\"timestamp\":1}\n\n"]})",
       [](const SandboxProxyClient& p) { return trace_of(sandbox_proxy_follow_stdout(p, "7")); }},
      {"run", "POST", "/api/v1/processes/run", R"({"sse":["data: {\"exit_code\":0}\n\n"]})",
       [](const SandboxProxyClient& p) {
         return trace_of(sandbox_proxy_run_process(p, sorted_json(R"({"cmd":"x"})")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    script(c.method, c.path, c.response);
    // Declared outside the block so that the operation outlives the client it was made from. It is
    // optional because it can be filled only once that client exists.
    std::optional<rt::awaitable<Result<std::string>>> op;
    {
      auto proxy = client("sbx-9.local", "h", "sbx-9");
      op.emplace(c.start(proxy));
    }
    // The operation first runs here, after the block has destroyed the client. Had it kept a
    // reference, the route values checked below would be read from a dead object.
    auto got = run(std::move(*op));
    ASSERT_TRUE(got) << got.error().display();
    auto r = only_request();
    EXPECT_EQ(got->size(), 32u);
    EXPECT_EQ(header(r, "host"), "sbx-9.local");
    EXPECT_EQ(header(r, "x-quillmarsh-sandbox-id"), "sbx-9");
    EXPECT_EQ(header(r, "x-quillmarsh-route-hint"), "h");
  }
}

// A process named "." or ".." stays one segment on the wire, never a dot
// segment that climbs out of the processes path.
TEST_F(ProxyFake, DotNamesStayOneSegment) {
  auto c = remote();
  // Answers every method and path. A name that climbed out of the processes path would still get a
  // 200, so the comparison of the recorded targets decides, not a missing script.
  fake_->script(R"({"method":"*","path":"/","match":"prefix","responses":[{"status":200}]})");
  ASSERT_TRUE(run(sandbox_proxy_close_stdin(c, ".")));
  ASSERT_TRUE(run(sandbox_proxy_kill_process(c, "..")));
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, "/api/v1/processes/%2E/stdin/close");
  EXPECT_EQ(r[1].target, "/api/v1/processes/%2E%2E");
}

TEST_F(ProxyFake, RoutingHeaders) {
  struct Case {
    std::optional<std::string> host, hint, sandbox_id;
    Headers expected;  // before traceparent
  };
  // Without a host of its own, a client sends the address it connects to, with the fake's port.
  const std::string curl_host = "127.0.0.1:" + std::to_string(fake_->port());
  // The sandbox id and the hint are sent only when set, always in this order, and an empty hint
  // counts as set.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {{"Host", curl_host}}},
      {"sbx-1.local", std::nullopt, std::nullopt, {{"Host", "sbx-1.local"}}},
      {"sbx-1.local", "h", "sbx-1",
       {{"Host", "sbx-1.local"}, {"X-Quillmarsh-Sandbox-Id", "sbx-1"}, {"X-Quillmarsh-Route-Hint", "h"}}},
      {std::nullopt, "", "sbx-2",
       {{"Host", curl_host}, {"X-Quillmarsh-Sandbox-Id", "sbx-2"}, {"X-Quillmarsh-Route-Hint", ""}}},
  };
  for (const auto& c : cases) {
    fake_->reset();
    script("GET", "/api/v1/info",
           R"({"json":{"version":"1","uptime_secs":0,"running_processes":0,"total_processes":0}})");
    auto proxy = client(c.host, c.hint, c.sandbox_id);
    auto got = run(sandbox_proxy_get_info(proxy));
    ASSERT_TRUE(got) << got.error().display();
    auto r = only_request();
    Headers head(r.headers.begin(), r.headers.begin() + std::min(r.headers.size(), c.expected.size()));
    EXPECT_EQ(head, c.expected);
    ASSERT_GT(r.headers.size(), c.expected.size());
    // traceparent must follow at once. This shows that no further route header was sent, for
    // example an empty one in place of an absent value.
    EXPECT_EQ(r.headers[c.expected.size()].first, "traceparent");
  }
}

TEST_F(ProxyFake, RefusedValuesSendNothing) {
  // A line break in a header value would begin a new header line in the request. The transport
  // refuses such a value with an Http error before it sends anything.
  auto bad_hint = client(std::nullopt, "a\nX-Evil: 1", "sbx");
  auto got = run(sandbox_proxy_check_health(bad_hint));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().variant(), ErrorVariant::Http);

  auto c = remote();
  struct Case {
    const char* payload;
    const char* message;
  };
  // The name is judged on its own: the last two payloads have no "command" and are still refused
  // for their name.
  const Case cases[] = {
      {R"({"name":"","command":"x"})", "managed process name must not be empty"},
      {R"({"name":"a/b"})", "managed process name must not contain '/'"},
      {R"({"name":"123"})",
       "managed process name must not be all digits; numeric strings are reserved for PID addressing"},
  };
  for (const auto& k : cases) {
    auto r = run(sandbox_proxy_start_process(c, sorted_json(k.payload)));
    ASSERT_FALSE(r) << k.payload;
    EXPECT_EQ(r.error().variant(), ErrorVariant::Client);
    EXPECT_EQ(r.error().display(), std::string("Client error: ") + k.message);
  }
  // Covers the hint and all three names above, since nothing has reset the fake in between.
  EXPECT_TRUE(requests().empty());

  // A payload read as written may repeat "name"; the last one is what goes
  // out, so it is the one judged.
  auto repeated = run(sandbox_proxy_start_process(c, *json::parse(R"({"name":"web","name":"123"})")));
  // Parsed without sorting, the payload still holds both names. Judging the first one, "web",
  // would let "123" through to the daemon.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().variant(), ErrorVariant::Client);
  EXPECT_TRUE(requests().empty());
  script("POST", "/api/v1/processes", R"({"json":)" + std::string(kProcessJson) + "}");
  ASSERT_TRUE(run(sandbox_proxy_start_process(c, *json::parse(R"({"name":"123","name":"web"})"))));
  ASSERT_EQ(requests().size(), 1u);
  // The reverse order is accepted, and the body has the member once, with its last value. What was
  // judged is therefore what is sent.
  EXPECT_EQ(requests()[0].body, R"({"name":"web"})");
  fake_->reset();

  // names that are not strings, and payloads that are not objects, go untested
  script("POST", "/api/v1/processes", R"({"json":)" + std::string(kProcessJson) + "}");
  // The name rule applies only to a string under "name" of an object, so "123" inside an array
  // passes. Such payloads go to the daemon as they are, and the one scripted answer serves all
  // four calls.
  for (const char* payload : {R"({"name":null})", R"({"name":5})", R"(["123"])", "7"}) {
    auto r = run(sandbox_proxy_start_process(c, sorted_json(payload)));
    EXPECT_TRUE(r) << payload;
  }
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(ProxyFake, StatusAndDecodingFailures) {
  auto c = remote();
  struct Case {
    std::string response;
    ErrorVariant variant;
    std::string display;
  };
  // The body of a failed answer becomes part of the message; a 401 without one shows the status
  // text instead. In the last case the fourth entry has a size of 1.5, which does not decode. Its
  // display is left empty, meaning that it is not compared.
  const Case cases[] = {
      {R"({"status":404,"body":"no such process"})", ErrorVariant::Server,
       "Server error: 404 Not Found - no such process"},
      {R"({"status":401})", ErrorVariant::Unauthorized, "Authentication failed: Unauthorized"},
      {R"({"status":403,"body":"nope"})", ErrorVariant::Forbidden, "Authorization failed: nope"},
      {R"({"json":{"path":"/","entries":[{"name":"a","is_dir":true},{"name":"b","is_dir":true},)"
       R"({"name":"c","is_dir":true},{"name":"d","is_dir":true,"size":1.5}]}})",
       ErrorVariant::JsonAtPath, ""},
  };
  for (const auto& k : cases) {
    fake_->reset();
    script("GET", "/api/v1/files/list", k.response);
    auto r = run(sandbox_proxy_list_directory(c, "/"));
    ASSERT_FALSE(r) << k.response;
    EXPECT_EQ(r.error().variant(), k.variant) << r.error().display();
    if (!k.display.empty()) {
      EXPECT_EQ(r.error().display(), k.display);
    }
  }
  // The loop's last script is still in place, so this call gets the answer with the bad size
  // again. The error must name the exact spot, counted from zero: the fourth entry is entries[3].
  auto last = run(sandbox_proxy_list_directory(c, "/"));
  ASSERT_FALSE(last);
  const auto* at_path = std::get_if<json::PathError>(&last.error().payload());
  ASSERT_NE(at_path, nullptr);
  EXPECT_EQ(at_path->path.to_string(), "entries[3].size");
}

TEST_F(ProxyFake, EventStreams) {
  auto c = remote();
  const std::string three =
      R"("data: {\"line\":\"1\",\"timestamp\":1}\n\n","data: {\"line\":\"2\",\"timestamp\":2}\n\n",)"
      R"("data: {\"line\":\"3\",\"timestamp\":3}\n\n")";
  struct Case {
    const char* name;
    std::string response;
    std::optional<ErrorVariant> variant;  // none: success
    std::string text;                     // the error's display (its start), or the events
  };
  // In "skipped events", ping, empty data, {} and a line without a timestamp give nothing. The
  // event name, the id and "extra" are ignored, and a timestamp may be any JSON value. The two
  // data lines of "split" arrive in separate chunks and are joined before parsing. The last block
  // has no blank line to end it, so it is dropped when the stream ends.
  const Case cases[] = {
      {"json answer", R"({"json":{"line":"x"}})", ErrorVariant::Client,
       "Client error: expected text/event-stream response from /api/v1/processes/7/stdout/follow, "
       "got content-type: application/json"},
      {"no content type", R"({"body":"data: x\n\n"})", ErrorVariant::Client,
       "Client error: expected text/event-stream response from /api/v1/processes/7/stdout/follow, "
       "got content-type: "},
      {"upper case",
       R"({"headers":[["Content-Type","TEXT/EVENT-STREAM"]],"body":"data: {\"line\":\"u\",\"timestamp\":0}\n\n"})",
       std::nullopt, "{\"line\":\"u\",\"timestamp\":0,\"stream\":null}\n"},
      {"status first", R"({"status":503,"sse":["data: {\"line\":\"x\",\"timestamp\":0}\n\n"]})",
       ErrorVariant::Server, "Server error: 503 Service Unavailable - data: {\"line\":\"x\",\"timestamp\":0}\n\n"},
      {"empty stream", R"({"sse":[]})", std::nullopt, ""},
      {"skipped events",
       R"({"sse":["data: ping\n\n","data:\n\n","data: {}\n\n","data: {\"line\":\"x\"}\n\n",)"
       R"("event: other\nid: 4\ndata: {\"line\":\"x\",\"timestamp\":5,\"stream\":\"stdout\",\"extra\":1}\n\n",)"
       R"("data: {\"line\":\n","data: \"split\",\"timestamp\":[]}\n\n",)"
       R"("data: {\"line\":\"unterminated\",\"timestamp\":0}\n"]})",
       std::nullopt,
       "{\"line\":\"x\",\"timestamp\":5,\"stream\":\"stdout\"}\n"
       "{\"line\":\"split\",\"timestamp\":[],\"stream\":null}\n"},
      {"cut after three", "{\"sse\":[" + three + "],\"close\":\"mid_body\"}", ErrorVariant::EventSource,
       "EventSource error: Transport error: "},
      {"not utf-8", R"({"headers":[["Content-Type","text/event-stream"]],"body_b64":"ZGF0YTog/w0KDQo="})",
       ErrorVariant::EventSource, "EventSource error: UTF8 error: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->reset();
    script("GET", "/api/v1/processes/7/stdout/follow", k.response);
    auto r = run(sandbox_proxy_follow_stdout(c, "7"));
    if (!k.variant) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(events_text(r->value), k.text);
      // The trace id comes from the request that was sent, not from the stream, so an empty stream
      // has one as well.
      EXPECT_EQ(r->trace_id, traceparent_id(only_request()));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), *k.variant) << r.error().display();
    // Tests that the display starts with the text. What follows "Transport error: " or "UTF8
    // error: " is wording from further down and is not fixed here.
    EXPECT_EQ(r.error().display().rfind(k.text, 0), 0u) << r.error().display();
    if (*k.variant == ErrorVariant::Client) {
      // The client errors are compared whole. In the case without a content type the message must
      // end after the colon, which the test of the start alone would not show.
      EXPECT_EQ(r.error().display(), k.text);
    }
  }
}

TEST_F(ProxyFake, RunStreams) {
  auto c = remote();
  struct Case {
    const char* name;
    std::string response;
    std::optional<ErrorVariant> variant;
    std::string text;
  };
  // An exit event does not end the stream: "after" is still delivered. An event is recognised by
  // its members, so "oom_killed" alone and "pid" without "started_at" give nothing. A null
  // "started_at" counts as present, and the last event, which also has a line and a timestamp, is
  // taken as a start.
  const Case cases[] = {
      {"json answer", R"({"json":{}})", ErrorVariant::Client,
       "Client error: expected text/event-stream response from /api/v1/processes/run, got "
       "content-type: application/json"},
      {"empty", R"({"sse":[]})", std::nullopt, ""},
      {"events after exit",
       R"({"sse":["data: {\"exit_code\":null,\"signal\":9}\n\n","data: {\"oom_killed\":true}\n\n",)"
       R"("data: {\"pid\":42}\n\ndata: {\"line\":\"after\",\"timestamp\":1}\n\n",)"
       R"("data: {\"pid\":1,\"started_at\":null,\"line\":\"x\",\"timestamp\":2}\n\n"]})",
       std::nullopt,
       "{\"exit_code\":null,\"signal\":9,\"oom_killed\":false}\n"
       "{\"line\":\"after\",\"timestamp\":1,\"stream\":null}\n"
       "{\"pid\":1,\"started_at\":null}\n"},
      {"cut", R"({"sse":["data: {\"pid\":1,\"started_at\":0}\n\n"],"close":"mid_body"})",
       ErrorVariant::EventSource, "EventSource error: Transport error: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->reset();
    script("POST", "/api/v1/processes/run", k.response);
    std::vector<RunProcessEvent> seen;
    // Events are appended to seen as they arrive, and the result holds only the trace id or the
    // error.
    auto r = run(sandbox_proxy_stream_run_process(c, sorted_json(R"({"command":"x"})"), seen));
    if (!k.variant) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(run_events_text(seen), k.text);
      EXPECT_EQ(*r, traceparent_id(only_request()));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), *k.variant) << r.error().display();
    EXPECT_EQ(r.error().display().rfind(k.text, 0), 0u) << r.error().display();
    if (*k.variant == ErrorVariant::EventSource) {
      // the streaming form has handed over what came before the break; the
      // collecting form returns only the error
      EXPECT_EQ(seen.size(), 1u);
      // The same script answers again, cut at the same place.
      auto whole = run(sandbox_proxy_run_process(c, sorted_json("{}")));
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().variant(), ErrorVariant::EventSource);
    }
  }
}

using ProxyUpload = ProxyFake;

TEST_F(ProxyUpload, ProgressTotalsAndRelease) {
  char tmpl[] = "/tmp/proxy-up-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/big", std::ios::binary) << pattern(10000);
  // Opening the file for output creates it; nothing is written.
  std::ofstream(dir + "/empty", std::ios::binary).flush();
  auto c = remote();

  struct Case {
    const char* file;
    std::vector<std::uint64_t> totals;
    std::string length;
    std::size_t body_size;
  };
  // An empty file sends no totals, yet the channel must still end and the request must state a
  // length of 0. A receiver that waits for a first total has to cope with the end coming first.
  const Case cases[] = {
      {"big", {4096, 8192, 10000}, "10000", 10000},
      {"empty", {}, "0", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    fake_->reset();
    script("PUT", "/api/v1/files", R"({"status":200})");
    auto ch = UploadProgressChannel::make();
    // The sender is moved in, so the test holds none. The receiver can be finished only if the
    // upload lets go of it.
    auto r = run(sandbox_proxy_upload_file_streamed(c, "remote", dir + "/" + k.file,
                                                    std::move(ch.sender)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(totals(ch.receiver), k.totals);
    EXPECT_TRUE(ch.receiver.finished());
    auto req = only_request();
    EXPECT_EQ(header(req, "content-length"), k.length);
    EXPECT_EQ(req.body, pattern(k.body_size));
    EXPECT_FALSE(header(req, "content-type"));
  }

  fake_->reset();
  auto ch = UploadProgressChannel::make();
  auto missing =
      run(sandbox_proxy_upload_file_streamed(c, "remote", dir + "/absent", std::move(ch.sender)));
  // The file is opened before any request is made, so a missing one gives an Io error and the
  // daemon hears nothing. The sender is released on this path too.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), ErrorVariant::Io);
  EXPECT_TRUE(ch.receiver.finished());
  EXPECT_TRUE(requests().empty());

  // a refused upload releases the sender as well
  script("PUT", "/api/v1/files", R"({"status":500,"body":"disk full"})");
  auto failing = UploadProgressChannel::make();
  auto refused =
      run(sandbox_proxy_upload_file_streamed(c, "r", dir + "/big", std::move(failing.sender)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Server error: 500 Internal Server Error - disk full");
  // How many totals were sent before the refusal depends on timing, since the daemon may answer
  // before it has taken the whole body. They are emptied out without a comparison.
  while (failing.receiver.try_receive()) {
  }
  EXPECT_TRUE(failing.receiver.finished());
  std::filesystem::remove_all(dir);
}

// A descriptor taken over is read from its start whatever its offset.
TEST_F(ProxyUpload, FromADescriptor) {
  char path[] = "/tmp/proxy-fd-XXXXXX";
  // The name is removed right after this, and the data lives on for as long as the descriptor is
  // open, so there is no file to clean up.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string data = pattern(5000);
  // Writing leaves the offset at 5000. An upload that read from the current position would find no
  // bytes at all.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto c = remote();
  script("PUT", "/api/v1/files", R"({"status":200})");
  auto ch = UploadProgressChannel::make();
  // The descriptor now belongs to the upload, so the test must not close it.
  auto r = run(sandbox_proxy_upload_fd_streamed(c, "/in/ctx.tar.gz", fd, std::move(ch.sender)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(totals(ch.receiver), (std::vector<std::uint64_t>{4096, 5000}));
  auto req = only_request();
  EXPECT_EQ(header(req, "content-length"), "5000");
  EXPECT_EQ(req.body, data);

  // A number that no open file has. It must end as an Io error when the file is examined, not as
  // an empty or broken upload.
  auto bad = run(sandbox_proxy_upload_fd_streamed(c, "/in/x", 987654, UploadProgressSender{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), ErrorVariant::Io);
}

}  // namespace
