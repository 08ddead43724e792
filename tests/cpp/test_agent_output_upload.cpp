/*
 * Runs whole output uploads against a scripted HTTP server and checks both the final report and
 * the requests that arrived. An upload decodes the base64 output, posts its size and digest to get
 * a write id and a plan, carries out the plan (nothing to send, one PUT or local file, or numbered
 * parts), commits with the ETags gathered, and compares the committed blob with what it had. The
 * answers must be scripted before upload() is called. The number of recorded requests then tells
 * at which step a failed upload stopped.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/output_upload.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "python_check.h"
#include "special_files.h"

using namespace cloud::agent;
namespace json = cloud::json;
namespace rt = cloud::rt;
namespace codec = cloud::codec;

namespace {

// Lower-case hex digests of "hello" and of no bytes; the spelling matters because the committed
// digest is compared as text.
constexpr char kHelloSha[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The attempt id needs encoding: its path segment is "a%2Fb%201".
constexpr char kWrites[] = "/internal/v1/agents/ag%201/attempts/a%2Fb%201/io/writes";

struct Recorded {
  std::string method, target, body, authorization;
};

// Keeps arrival order, so index 0 is the prepare request and the last one of a finished upload is
// the commit. A body that does not decode becomes "?", and a request without an Authorization
// header keeps an empty string, which tests use to show that no token was sent.
std::vector<Recorded> recorded(cloud::testing::FakePlatform& fake) {
  std::vector<Recorded> out;
  const auto all = json::parse(fake.requests_json());
  for (const auto& r : all->as_array()) {
    Recorded one{r.find("method")->as_string(), r.find("target")->as_string(),
                 codec::base64_decode(r.find("body_b64")->as_string()).value_or("?"), ""};
    for (const auto& h : r.find("headers")->as_array())
      if (h.as_array()[0].as_string() == "Authorization") one.authorization = h.as_array()[1].as_string();
    out.push_back(std::move(one));
  }
  return out;
}

// The upload's report: the write id, or the failure text.
std::string upload(cloud::testing::FakePlatform& fake, std::string output_base64) {
  // The token is given to this client and not to the transfer client, which is why the store's
  // requests are expected to carry no Authorization.
  FunctionServiceClient service{*cloud::url::Url::parse(fake.base_url()), cloud::text::SecretText("tok"), cloud::http::Client{},
                                std::chrono::seconds(20)};
  ObjectTransferClient transfer{cloud::http::Client{}, std::chrono::seconds(20)};
  FunctionOutput out{"a/b 1", 9, std::move(output_base64), "bWV0YQ==", "text/plain"};
  auto r = rt::block_on(upload_function_output(service, transfer, "ag 1", "inc", std::move(out)));
  // The outer result belongs to running the task; the upload's own success or failure is the inner
  // one, which upload_report turns into text or a value.
  if (!r) return "task failed";
  auto report = upload_report(std::move(*r));
  if (auto* text = std::get_if<std::string>(&report)) return *text;
  const auto& v = std::get<UploadedValueResult>(report);
  // Metadata and content type take no part in the transfer and must come back unchanged.
  EXPECT_EQ(v.metadata_base64, "bWV0YQ==");
  EXPECT_EQ(v.content_type, "text/plain");
  return "uploaded " + v.write_id;
}

// The space in the default write id forces encoding in the commit path. The blob in this answer
// has size 5 and digest "x" whatever the output is, and uploads still succeed, so it is not what
// the output is checked against.
void script_prepare(cloud::testing::FakePlatform& fake, const std::string& plan, std::string write_id = "w 1") {
  fake.script(std::string(R"({"method":"POST","path":")") + kWrites + R"(","responses":[{"status":200,"json":{"write_id":")" +
              write_id + R"(","blob":{"uri":"blob://o","size_bytes":5,"sha256":"x"},"upload":)" + plan + "}}]}");
}

// The path has the encoded default write id built in, so a test with another id must script its
// own commit. The uri differs from the one in the prepare answer and uploads still succeed: size
// and digest decide, not the uri.
void script_commit(cloud::testing::FakePlatform& fake, std::uint64_t size, const std::string& sha,
                   std::string uri = "blob://other") {
  fake.script(std::string(R"({"method":"POST","path":")") + kWrites + R"(/w%201/commit","responses":[{"status":200,"json":{"uri":")" +
              uri + R"(","size_bytes":)" + std::to_string(size) + R"(,"sha256":")" + sha + R"("}}]})");
}

std::string hello() { return codec::base64_encode("hello"); }

}  // namespace

TEST(OutputUpload, CommittedPlanSendsNoBytesAndCommitsWithNoEtags) {
  cloud::testing::FakePlatform fake;
  script_prepare(fake, R"({"kind":"committed"})");
  script_commit(fake, 5, kHelloSha);
  EXPECT_EQ(upload(fake, hello()), "uploaded w 1");
  const auto reqs = recorded(fake);
  // Two requests, prepare and commit, show that a committed plan sends no bytes.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kWrites);
  EXPECT_EQ(reqs[0].authorization, "Bearer tok");
  // The size is that of the decoded output, 5 for "hello", and not the 8 characters of its base64
  // text.
  EXPECT_EQ(reqs[0].body, std::string(R"({"incarnation":"inc","fence_token":9,"size_bytes":5,"sha256":")") + kHelloSha + "\"}");
  EXPECT_EQ(reqs[1].target, std::string(kWrites) + "/w%201/commit");
  EXPECT_EQ(reqs[1].authorization, "Bearer tok");
  // With no parts the list is sent empty, not left out.
  EXPECT_EQ(reqs[1].body, R"({"incarnation":"inc","fence_token":9,"part_etags":[]})");
}

TEST(OutputUpload, EmptyOutputIsTheEmptyBlob) {
  cloud::testing::FakePlatform fake;
  script_prepare(fake, R"({"kind":"committed"})");
  script_commit(fake, 0, kEmptySha);
  EXPECT_EQ(upload(fake, ""), "uploaded w 1");
  // Empty output is still announced, with size 0 and the digest of no bytes.
  EXPECT_EQ(recorded(fake)[0].body, std::string(R"({"incarnation":"inc","fence_token":9,"size_bytes":0,"sha256":")") + kEmptySha + "\"}");
}

TEST(OutputUpload, SinglePutSendsTheBytesWithThePlanHeaders) {
  cloud::testing::FakePlatform fake;
  const std::string put = fake.base_url() + "/store/o?sig=1";
  // The plan names x-b before X-A, so finding them the other way round below proves that the
  // plan's order is not simply copied. An expires_at_ms of 1 does not stop the upload.
  script_prepare(fake, R"({"kind":"single_put","url":")" + put +
                           R"(","method":"PUT","headers":{"x-b":"2","X-A":"1"},"expires_at_ms":1})");
  // The script's path has no query, while the recorded target must still contain ?sig=1. Status
  // 201 counts as success just as 200 does elsewhere.
  fake.script(R"({"method":"PUT","path":"/store/o","responses":[{"status":201}]})");
  script_commit(fake, 5, kHelloSha);
  EXPECT_EQ(upload(fake, hello()), "uploaded w 1");
  const auto all = json::parse(fake.requests_json());
  // Index 1 is the PUT, between the prepare and commit requests.
  const auto& p = all->as_array()[1];
  EXPECT_EQ(p.find("target")->as_string(), "/store/o?sig=1");
  EXPECT_EQ(codec::base64_decode(p.find("body_b64")->as_string()).value_or(""), "hello");
  std::vector<std::string> names;
  for (const auto& h : p.find("headers")->as_array()) names.push_back(h.as_array()[0].as_string());
  // Ascending byte order of the names; nothing of the agent's own.
  const auto a = std::find(names.begin(), names.end(), "X-A");
  const auto b = std::find(names.begin(), names.end(), "x-b");
  ASSERT_TRUE(a != names.end() && b != names.end());
  EXPECT_LT(a, b);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Authorization"), 0);
  EXPECT_EQ(recorded(fake)[2].body, R"({"incarnation":"inc","fence_token":9,"part_etags":[]})");
}

TEST(OutputUpload, FailuresAreReportedUnderTheirStep) {
  // A count of 1 means the upload stopped after the prepare answer, 2 that one PUT went out as
  // well. The commit is scripted for every row, so an upload that wrongly carried on would show up
  // in the count and in the report.
  struct Case {
    const char* name;
    std::string plan;
    std::string put_answer;  // for PUT /store/o, when sent
    std::string want;
    std::size_t requests;
  };
  cloud::testing::FakePlatform fake;
  const std::string store = fake.base_url() + "/store/o";
  // The output is 5 bytes. A part size of 2 needs 3 parts, so one is too few; a part size of 3
  // needs 2, so the two numbering rows pass the count check and fail on the numbers. Numbers are
  // checked part by part: starting at 0 fails before any PUT, while 1 then 3 fails after part 1
  // was sent. An upper-case FILE scheme is not taken for a local file.
  const Case cases[] = {
      {"lower-case method", R"({"kind":"single_put","url":")" + store + R"(","method":"put","expires_at_ms":1})", "",
       "persist function output: Function Service returned unsupported single upload method put", 1},
      {"store refuses", R"({"kind":"single_put","url":")" + store + R"(","method":"PUT","expires_at_ms":1})",
       R"({"status":500})", "persist function output: object store rejected function output with 500 Internal Server Error", 2},
      {"bad plan header", R"({"kind":"single_put","url":")" + store + R"(","method":"PUT","headers":{"x":"a\nb"},"expires_at_ms":1})",
       "", "persist function output: upload function output: invalid upload header x", 1},
      {"upper-case file scheme", R"({"kind":"single_put","url":"FILE:///tmp/x","method":"PUT","expires_at_ms":1})", "",
       "persist function output: upload function output", 1},
      {"file on another host", R"({"kind":"single_put","url":"file://elsewhere/tmp/x","method":"PUT","expires_at_ms":1})", "",
       "persist function output: local function output URL is not a file path", 1},
      {"empty part list", R"({"kind":"multipart","parts":[],"part_size_bytes":2,"expires_at_ms":1})", "",
       "persist function output: Function Service returned an empty multipart upload plan", 1},
      {"zero part size", R"({"kind":"multipart","parts":[{"part_number":1,"url":")" + store + R"("}],"part_size_bytes":0,"expires_at_ms":1})",
       "", "persist function output: Function Service returned an empty multipart upload plan", 1},
      {"too few parts", R"({"kind":"multipart","parts":[{"part_number":1,"url":")" + store + R"("}],"part_size_bytes":2,"expires_at_ms":1})",
       "", "persist function output: Function Service returned 1 upload parts; output requires 3", 1},
      {"numbered from zero",
       R"({"kind":"multipart","parts":[{"part_number":0,"url":")" + store + R"("},{"part_number":1,"url":")" + store + R"("}],"part_size_bytes":3,"expires_at_ms":1})",
       "", "persist function output: Function Service returned non-contiguous multipart part numbers", 1},
      {"numbered 1 then 3",
       R"({"kind":"multipart","parts":[{"part_number":1,"url":")" + store + R"("},{"part_number":3,"url":")" + store + R"("}],"part_size_bytes":3,"expires_at_ms":1})",
       R"({"status":200,"headers":[["ETag","\"e1\""]]})",
       "persist function output: Function Service returned non-contiguous multipart part numbers", 2},
      {"no etag", R"({"kind":"multipart","parts":[{"part_number":1,"url":")" + store + R"("}],"part_size_bytes":5,"expires_at_ms":1})",
       R"({"status":200})", "persist function output: object store omitted multipart ETag", 2},
      {"empty etag", R"({"kind":"multipart","parts":[{"part_number":1,"url":")" + store + R"("}],"part_size_bytes":5,"expires_at_ms":1})",
       R"({"status":200,"headers":[["ETag",""]]})", "persist function output: object store omitted multipart ETag", 2},
      {"part refused", R"({"kind":"multipart","parts":[{"part_number":1,"url":")" + store + R"("}],"part_size_bytes":5,"expires_at_ms":1})",
       R"({"status":403})", "persist function output: object store rejected function output part 1 with 403 Forbidden", 2},
  };
  for (const auto& c : cases) {
    // The rows share one server because store holds its address; the per-row request counts hold
    // only if earlier requests are cleared here.
    fake.reset();
    script_prepare(fake, c.plan);
    if (!c.put_answer.empty()) fake.script(R"({"method":"PUT","path":"/store/o","responses":[)" + c.put_answer + "]}");
    script_commit(fake, 5, kHelloSha);
    const std::string got = upload(fake, hello());
    // Compares the beginning only, since some messages go on with a cause that the table does not
    // spell out.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    EXPECT_EQ(recorded(fake).size(), c.requests) << c.name;
  }
}

TEST(OutputUpload, MultipartSplitsIntoNumberedRangesAndCommitsEtagsAsReceived) {
  struct Case {
    std::string bytes;
    std::uint64_t part_size;
    std::vector<std::string> bodies;
  };
  // The part count is the size divided by the part size, rounded up: 7 bytes by 3 give 3 parts,
  // the last with one byte. Empty output would round to 0 but still needs one part.
  const Case cases[] = {
      {"abcdef", 3, {"abc", "def"}},        // exact multiple: the last part is full
      {"abcdefg", 3, {"abc", "def", "g"}},  // one byte more: one more part
      {"", 4, {""}},                        // nothing: one empty part
  };
  for (const auto& c : cases) {
    cloud::testing::FakePlatform fake;
    std::string parts;
    // Every part has its own path and ETag, so a part sent to the wrong address or an ETag listed
    // out of order is noticed.
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      if (i) parts += ",";
      parts += R"({"part_number":)" + std::to_string(i + 1) + R"(,"url":")" + fake.base_url() + "/part/" +
               std::to_string(i + 1) + "\"}";
      // The answer has two ETag headers; the first one counts, and "later" must not reach the
      // commit.
      fake.script(R"({"method":"PUT","path":"/part/)" + std::to_string(i + 1) +
                  R"(","responses":[{"status":200,"headers":[["ETag","\"e)" + std::to_string(i + 1) + R"(\""],["ETag","later"]]}]})");
    }
    script_prepare(fake, R"({"kind":"multipart","parts":[)" + parts + R"(],"part_size_bytes":)" +
                             std::to_string(c.part_size) + R"(,"expires_at_ms":1})");
    // Computed per row because the commit answer must match that row's bytes for the upload to
    // succeed.
    const auto digest = cloud::crypto::sha256(c.bytes);
    script_commit(fake, c.bytes.size(),
                  cloud::codec::hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}));
    ASSERT_EQ(upload(fake, codec::base64_encode(c.bytes)), "uploaded w 1") << c.bytes;
    const auto reqs = recorded(fake);
    // The 2 are the prepare and commit requests around the parts. It is an ASSERT because the loop
    // below indexes by part.
    ASSERT_EQ(reqs.size(), c.bodies.size() + 2);
    std::string etags;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      EXPECT_EQ(reqs[i + 1].method, "PUT");
      EXPECT_EQ(reqs[i + 1].body, c.bodies[i]);
      EXPECT_EQ(reqs[i + 1].authorization, "");
      // The quotes are part of the ETag's value. Written as JSON they become escaped quotes inside
      // a quoted string, so the expected text fails if the upload strips them.
      etags += std::string(i ? "," : "") + "\"\\\"e" + std::to_string(i + 1) + "\\\"\"";
    }
    EXPECT_EQ(reqs.back().body, R"({"incarnation":"inc","fence_token":9,"part_etags":[)" + etags + "]}");
  }
}

TEST(OutputUpload, LocalFileUrlWritesThePathAndItsMissingDirectories) {
  const std::string root = testing::TempDir() + "upload-" + std::to_string(::getpid());
  // Clears what an earlier run with the same process id may have left, so the directories below
  // really are missing at first.
  std::filesystem::remove_all(root);
  struct Case {
    std::string url;
    std::string path;
  };
  // An empty host and localhost both mean this machine, and %20 in the URL becomes a space in the
  // file name.
  const Case cases[] = {
      {"file://localhost" + root + "/out/o.bin", root + "/out/o.bin"},
      {"file://" + root + "/deep/er/o.bin", root + "/deep/er/o.bin"},
      {"file://" + root + "/a%20b", root + "/a b"},
  };
  for (const auto& c : cases) {
    cloud::testing::FakePlatform fake;
    script_prepare(fake, R"({"kind":"single_put","url":")" + c.url + R"(","method":"PUT","expires_at_ms":1})");
    script_commit(fake, 5, kHelloSha);
    ASSERT_EQ(upload(fake, hello()), "uploaded w 1") << c.url;
    // Python reads the file and computes the digest on its own, independent of the hashing and
    // file code under test.
    EXPECT_EQ(cloud::test_support::run_python(
                  "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest(), end='')\n",
                  {c.path}),
              kHelloSha);
    EXPECT_EQ(recorded(fake).size(), 2u);  // nothing went over the network
  }
  // An existing file is truncated.
  cloud::testing::FakePlatform fake;
  // Relies on the directory made by the first case. The old content is longer than "hello", so
  // without truncation its tail would remain after the new bytes.
  std::ofstream(root + "/out/o.bin") << "a much longer earlier content";
  script_prepare(fake, R"({"kind":"single_put","url":"file://)" + root + R"(/out/o.bin","method":"PUT","expires_at_ms":1})");
  script_commit(fake, 5, kHelloSha);
  ASSERT_EQ(upload(fake, hello()), "uploaded w 1");
  std::stringstream s;
  s << std::ifstream(root + "/out/o.bin").rdbuf();
  EXPECT_EQ(s.str(), "hello");
  std::filesystem::remove_all(root);
}

// Output goes into a regular file only: a FIFO under the name would hold the
// open for ever, a device would swallow it.
TEST(OutputUpload, LocalFileUrlThatIsNoRegularFileFails) {
  std::string root = testing::TempDir() + "upload-special-XXXXXX";
  // mkdtemp replaces the X characters inside root itself, so root must be a writable string and
  // names the real directory from here on.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const auto special = cloud::testing::make_special_files(root, "out");
  ASSERT_EQ(special.size(), 3u);
  for (const auto& f : special) {
    SCOPED_TRACE(f.path);
    // A fresh server per file makes the count of one below refer to this file's upload alone.
    cloud::testing::FakePlatform fake;
    script_prepare(fake, R"({"kind":"single_put","url":"file://)" + f.path + R"(","method":"PUT","expires_at_ms":1})");
    script_commit(fake, 5, kHelloSha);
    const std::string got = cloud::testing::without_hanging(special, [&] { return upload(fake, hello()); });
    // The message names both the kind of file and its path, so the test also checks that the kind
    // is recognised correctly.
    const std::string want = std::string("persist function output: write local function output: not a regular file (") +
                             f.kind + "): \"" + f.path + "\"";
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
    EXPECT_EQ(recorded(fake).size(), 1u);  // nothing committed
  }
  cloud::testing::remove_special_files(special);
  std::filesystem::remove_all(root);
}

TEST(OutputUpload, ServiceAnswersAndTheCommittedBlobAreChecked) {
  struct Case {
    const char* name;
    std::string prepare_answer;  // empty: the usual committed plan
    std::string commit_sha;
    std::string want;
    std::size_t requests;
  };
  // The 307 row expects one request, so the redirect is not followed. A 410 gets its own fenced
  // message ending in the body text. The array row gives the fields by position and ends in
  // whitespace, which is accepted, while a trailing x is not. The upper-case digest is the same
  // value but different text, so it is refused, and with 2 requests because the comparison can
  // only follow the commit.
  const Case cases[] = {
      {"prepare unavailable", R"({"status":503})", kHelloSha,
       "persist function output: Function Service returned 503 Service Unavailable: ", 1},
      {"prepare fenced", R"({"status":410,"body":"gone for good"})", kHelloSha,
       "persist function output: function agent was terminally fenced: 410 Gone: gone for good", 1},
      {"redirect is an answer", R"({"status":307,"headers":[["Location","/elsewhere"]]})", kHelloSha,
       "persist function output: Function Service returned 307 Temporary Redirect: ", 1},
      {"prepare not json", R"({"status":200,"body":"nope"})", kHelloSha,
       "persist function output: decode Function Service agent response: ", 1},
      {"prepare trailing text", R"({"status":200,"body":"{\"write_id\":\"w 1\",\"blob\":{\"uri\":\"u\",\"size_bytes\":1,\"sha256\":\"s\"},\"upload\":{\"kind\":\"committed\"}} x"})",
       kHelloSha, "persist function output: decode Function Service agent response: ", 1},
      {"prepare as array", R"({"status":200,"body":"[\"w 1\",{\"uri\":\"u\",\"size_bytes\":1,\"sha256\":\"s\"},{\"kind\":\"committed\"}] \r\n"})",
       kHelloSha, "uploaded w 1", 2},
      {"digest in upper case", "", "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824",
       "persist function output: Function Service committed a different function output blob", 2},
  };
  for (const auto& c : cases) {
    cloud::testing::FakePlatform fake;
    if (c.prepare_answer.empty())
      script_prepare(fake, R"({"kind":"committed"})");
    else
      fake.script(std::string(R"({"method":"POST","path":")") + kWrites + R"(","responses":[)" + c.prepare_answer + "]}");
    script_commit(fake, 5, c.commit_sha);
    const std::string got = upload(fake, hello());
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    // A status answer ends with the body text, here nothing at all.
    if (c.want.ends_with(": ") && c.want.find("returned") != std::string::npos) {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(recorded(fake).size(), c.requests) << c.name;
  }
  {  // a wrong size fails the same way
    // The digest is right and the size is 6 instead of 5, so the size is compared as well as the
    // digest.
    cloud::testing::FakePlatform fake;
    script_prepare(fake, R"({"kind":"committed"})");
    script_commit(fake, 6, kHelloSha);
    EXPECT_EQ(upload(fake, hello()), "persist function output: Function Service committed a different function output blob");
  }
}

TEST(OutputUpload, OutputTextMustBeCanonicalBase64BeforeAnyRequest) {
  cloud::testing::FakePlatform fake;
  // The proper text is aGVsbG8=. The first two variants have a line break inside and a missing
  // padding sign. The last two end in 9, whose value 61 is 111101 in binary: its two low bits
  // belong to no byte and must be zero. They also carry a trailing space or lack the padding.
  for (const char* bad : {"aGVs\nbG8=", "aGVsbG8", "aGVsbG9= ", "aGVsbG9"}) {
    const std::string got = upload(fake, bad);
    EXPECT_EQ(got.rfind("persist function output: decode runtime function output: ", 0), 0u) << got;
  }
  // Decoding comes before the prepare request, so bad text leaves nothing behind on the service.
  EXPECT_EQ(fake.requests_json(), "[]");
}

TEST(OutputUpload, DotIdsStayInTheirSegment) {
  cloud::testing::FakePlatform fake;
  // Left bare, these ids would act as dot segments: /agents/./attempts/../io/writes normalises to
  // /agents/io/writes, a different resource. Encoding the dots keeps each id a segment of its own.
  const std::string writes = "/internal/v1/agents/%2E/attempts/%2E%2E/io/writes";
  fake.script(R"({"method":"POST","path":")" + writes +
              R"(","responses":[{"json":{"write_id":"..","blob":{"uri":"b","size_bytes":5,"sha256":"x"},"upload":{"kind":"committed"}}}]})");
  // The write id ".." comes from the service's answer and needs the same encoding as the ids
  // passed in by the caller.
  fake.script(R"({"method":"POST","path":")" + writes + R"(/%2E%2E/commit","responses":[{"json":{"uri":"b","size_bytes":5,"sha256":")" +
              kHelloSha + R"("}}]})");
  // Built by hand because upload() fixes the agent and attempt ids.
  FunctionServiceClient service{*cloud::url::Url::parse(fake.base_url()), cloud::text::SecretText("tok"), cloud::http::Client{},
                                std::chrono::seconds(20)};
  ObjectTransferClient transfer{cloud::http::Client{}, std::chrono::seconds(20)};
  FunctionOutput out{"..", 9, hello(), "", "text/plain"};
  auto r = rt::block_on(upload_function_output(service, transfer, ".", "inc", std::move(out)));
  // Checks that the task itself ran before the upload's own result inside it is looked at.
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().full_text();
  const auto reqs = recorded(fake);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, writes);
  EXPECT_EQ(reqs[1].target, writes + "/%2E%2E/commit");
}
