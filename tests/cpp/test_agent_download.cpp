/*
 * Downloads function inputs over HTTP from a scripted local server and from file URLs, and checks
 * the bytes or the error text. The plan's method and URL select the route, and both routes then
 * hold the bytes against the blob reference, length before digest. The download helper folds every
 * outcome into one string, so success and failure fit in the same table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fake_platform.h"
#include "python_check.h"
#include "special_files.h"
#include "foundation/codec/base64.h"
#include "foundation/runtime/runtime.h"
#include "transfer/download.h"

using namespace cloud::agent;
namespace rt = cloud::rt;

namespace {

constexpr char kHelloSha[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The bytes, or "error: " and the error's whole chain.
std::string download(AgentReadPlan plan, const BlobReference& ref) {
  ObjectTransferClient client{cloud::http::Client{}, std::chrono::seconds(20)};
  auto r = rt::block_on(download_function_input(std::move(plan), client, ref));
  // There are two layers of result: the outer one says whether the task ran to its end, the inner
  // one whether the download succeeded. Only the inner one carries the message the tests compare.
  if (!r) return "task failed";
  return *r ? **r : "error: " + r->error().full_text();
}

AgentReadPlan get(std::string url, std::map<std::string, std::string> headers = {}) {
  // The headers sit in a std::map, so they are sorted by name, and names that differ only in case
  // stay separate entries.
  return AgentReadPlan{std::move(url), "GET", std::move(headers), 0};
}

// Named for this process: other runs on the machine use the same directory.
std::string unique_name(const std::string& name) { return name + "-" + std::to_string(::getpid()); }

std::string temp_file(const std::string& name, const std::string& bytes) {
  const std::string path = testing::TempDir() + unique_name(name);
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before the path is returned. The caller removes the file.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// SHA-256 as Python's hashlib writes it.
std::string hashlib_sha256(const std::string& path) {
  // end='' keeps a newline out of the output, so it can be used as the digest unchanged.
  return cloud::test_support::run_python(
      "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest(), end='')\n", {path});
}

}  // namespace

TEST(DownloadFunctionInput, NetworkRouteChecksStatusLengthAndDigest) {
  cloud::testing::FakePlatform fake;
  fake.script(R"({"method":"GET","path":"/ok","responses":[{"status":200,"body":"hello"}]})");
  fake.script(R"({"method":"GET","path":"/empty","responses":[{"status":204}]})");
  fake.script(R"({"method":"GET","path":"/missing","responses":[{"status":404,"body":"no"}]})");
  fake.script(R"({"method":"GET","path":"/odd","responses":[{"status":599}]})");
  fake.script(R"({"method":"GET","path":"/long","responses":[{"status":200,"body":"hello!"}]})");
  fake.script(R"({"method":"GET","path":"/short","responses":[{"status":200,"body":"hell"}]})");
  fake.script(R"({"method":"GET","path":"/chunked-long","responses":[{"status":200,"chunks":[{"data":"hel"},{"data":"lo!"}]}]})");
  fake.script(R"({"method":"GET","path":"/chunked","responses":[{"status":200,"chunks":[{"data":"hel"},{"data":"lo"}]}]})");
  // The connection ends inside the body, which must show as a read error and not as a body that is
  // too short.
  fake.script(R"({"method":"GET","path":"/cut","responses":[{"status":200,"chunks":[{"data":"hel"}],"close":"mid_body"}]})");
  const std::string base = fake.base_url();
  const BlobReference hello{"blob://h", 5, kHelloSha};
  struct Case {
    AgentReadPlan plan;
    BlobReference ref;
    std::string result;
  };
  // Any success status will do, as 204 with an empty body shows. The long and short bodies have 6
  // and 4 bytes against the 5 in the reference, and the chunked one adds up to 3 + 3 = 6. Their
  // digests are wrong as well, so the size message proves that length is checked first. Digest and
  // method are compared with regard to case: upper-case hex and "get" are both refused.
  const Case cases[] = {
      {get(base + "/ok"), hello, "hello"},
      {get(base + "/chunked"), hello, "hello"},
      {get(base + "/empty"), {"u", 0, kEmptySha}, ""},
      {get(base + "/missing"), hello, "error: object store rejected function input download with 404 Not Found"},
      {get(base + "/odd"), hello, "error: object store rejected function input download with 599 <unknown status code>"},
      {get(base + "/long"), hello, "error: downloaded blob size does not match durable reference"},
      {get(base + "/short"), hello, "error: downloaded blob size does not match durable reference"},
      {get(base + "/chunked-long"), hello, "error: downloaded blob size does not match durable reference"},
      {get(base + "/ok"), {"u", 5, "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"},
       "error: downloaded blob digest does not match durable reference"},
      {AgentReadPlan{base + "/ok", "get", {}, 0}, hello, "error: Function Service returned unsupported blob read method get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.url);
    EXPECT_EQ(download(c.plan, c.ref), c.result);
  }
  // Only the start of the message is compared from here on, because the rest comes from the layer
  // below.
  EXPECT_EQ(download(get(base + "/cut"), hello).rfind("error: read function input response: ", 0), 0u);
  // A line break inside a header value makes the request fail instead of being sent as a second
  // header.
  EXPECT_EQ(download(get(base + "/ok", {{"X-Bad", "a\r\nb"}}), hello).rfind("error: download function input: ", 0), 0u);
  // Without the two slashes the URL doesn't take the local route: the error is that of a request,
  // not of reading a local file.
  EXPECT_EQ(download(get("file:/no/such/host"), hello).rfind("error: download function input: ", 0), 0u);
}

TEST(DownloadFunctionInput, PlanHeadersGoOutInNameOrder) {
  cloud::testing::FakePlatform fake;
  fake.script(R"({"method":"GET","path":"/h","responses":[{"status":200,"body":"hello"}]})");
  ASSERT_EQ(download(get(fake.base_url() + "/h", {{"x-b", "2"}, {"X-A", "1"}, {"x-a", "3"}}), {"u", 5, kHelloSha}), "hello");
  const std::string recorded = fake.requests_json();
  // The map orders names by byte value, and "X" (0x58) comes before "x" (0x78), so the order is
  // X-A, x-a, x-b. Both spellings of the same name go out.
  const auto a = recorded.find(R"(["X-A","1"])"), lower_a = recorded.find(R"(["x-a","3"])"), b = recorded.find(R"(["x-b","2"])");
  ASSERT_NE(a, std::string::npos) << recorded;
  ASSERT_NE(lower_a, std::string::npos) << recorded;
  ASSERT_NE(b, std::string::npos) << recorded;
  EXPECT_LT(a, lower_a);
  EXPECT_LT(lower_a, b);
}

TEST(DownloadFunctionInput, LocalRouteReadsFileUrls) {
  // The file's name on disk holds a real space, while the URL below writes it as %20, so the read
  // works only if the path is decoded first.
  const std::string path = temp_file("download input", "hello");
  const std::string encoded_name = unique_name("download%20input");
  const std::string encoded = "file://" + testing::TempDir() + encoded_name;
  const BlobReference hello{"u", 5, kHelloSha};
  struct Case {
    AgentReadPlan plan;
    std::string result;
  };
  const Case cases[] = {
      {get(encoded), "hello"},
      {get("file://localhost" + testing::TempDir() + encoded_name), "hello"},
      {get("file://127.0.0.1" + testing::TempDir() + encoded_name), "error: local function input URL is not a file path"},
      {get("file://server/tmp/x"), "error: local function input URL is not a file path"},
      {get("file:///tmp/a%00b"), "error: local function input URL is not a file path"},
      {get("file:///definitely/not/here"), "error: read local function input: No such file or directory (os error 2)"},
      {AgentReadPlan{encoded, "PUT", {}, 0}, "error: Function Service returned unsupported blob read method PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.url);
    EXPECT_EQ(download(c.plan, hello), c.result);
  }
  // The local route holds the file to the reference too: 5 bytes are read where 4 are promised.
  EXPECT_EQ(download(get(encoded), {"u", 4, kHelloSha}), "error: downloaded blob size does not match durable reference");
  // The bracket opens an IPv6 host and is never closed, so the URL already fails to parse.
  EXPECT_EQ(download(get("file://[::1"), hello).rfind("error: parse local function input URL: ", 0), 0u);
  std::remove(path.c_str());
}

// A local input that is no regular file fails at once, naming it: a FIFO
// would hold a blocking open for ever, a device would be read as bytes.
TEST(DownloadFunctionInput, LocalRouteRefusesWhatIsNoRegularFile) {
  // mkdtemp needs the six X at the end and overwrites them in place, so the string can't be const.
  std::string dir = testing::TempDir() + unique_name("download-special") + "-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const auto special = cloud::testing::make_special_files(dir, "input");
  // Stops the test if a special file is missing; otherwise the loop would check fewer kinds and
  // still pass.
  ASSERT_EQ(special.size(), 3u);
  for (const auto& f : special) {
    SCOPED_TRACE(f.path);
    // The reference asks for zero bytes with the digest of empty input, so a file that reads as
    // empty would match it. Only the check of the file's type can then produce the error.
    const std::string got = cloud::testing::without_hanging(
        special, [&] { return download(get("file://" + f.path), {"u", 0, kEmptySha}); });
    EXPECT_EQ(got, std::string("error: read local function input: not a regular file (") + f.kind +
                       "): \"" + f.path + "\"");
  }
  // The special files go first, because rmdir removes only an empty directory.
  cloud::testing::remove_special_files(special);
  ::rmdir(dir.c_str());
}

TEST(DownloadFunctionInput, DigestsAgreeWithHashlib) {
  std::string bytes;
  // The same bytes on every run, zero bytes among them. The shifted term changes the pattern every
  // 32 bytes, so it doesn't simply repeat after 256.
  for (std::uint32_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u + (i >> 5)) & 0xffu);
  const std::string path = temp_file("download_blob", bytes);
  const std::string digest = hashlib_sha256(path);
  // If the Python run gave no digest, the test stops here instead of reporting a mismatch in the
  // download.
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(download(get("file://" + path), {"u", bytes.size(), digest}), bytes);
  cloud::testing::FakePlatform fake;
  // Sent as base64 because these raw bytes can't stand in a JSON string. The same digest must hold
  // for the local and the network route.
  fake.script(R"({"method":"GET","path":"/blob","responses":[{"status":200,"body_b64":")" + cloud::codec::base64_encode(bytes) +
              R"("}]})");
  EXPECT_EQ(download(get(fake.base_url() + "/blob"), {"u", bytes.size(), digest}), bytes);
  std::remove(path.c_str());
}
