// The native filesystem answers, and reads and publications against the
// fake's storage world: read plans paged over a blob store that answers
// ranged GETs (or ignores the range), zstd parts, scripted plans that go
// wrong, and publications on both roads with leases, target batches and
// pre-signed PUTs whose checksum header the blob store verifies against the
// bytes it received.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "artifact_storage/filesystem/native_publish.h"
#include "artifact_storage/filesystem_operations.h"
#include "artifact_storage/filesystem/native_read.h"
#include "artifact_storage/filesystem/native_tables.h"
#include "fake_platform.h"
#include "storage_world_test.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/json/reader.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;
namespace b64 = cloud::codec;

// Fits the project, filesystem and default path that read() uses. The three have to change
// together, or the scripted plans are no longer what the client asks for.
constexpr std::string_view kPlanPath = "/project/proj/repos/fs/fs/read-plan/dir/f.txt";
const std::string kReadPrefix = "Client error: invalid native filesystem read response: ";

std::string sha256_hex(std::string_view s) {
  const auto d = cloud::crypto::sha256(s);
  return cloud::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 32));
}

// The same length and seed give the same bytes again, so a test can build the wanted content a
// second time instead of keeping it. The bytes are lower case letters, which need no escaping
// inside scripted JSON.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + gen() % 26);
  return s;
}

// One request as the fake logged it, with its body decoded. The time t is used in differences
// between requests, to measure the pause before a retry.
struct Recorded {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double t = 0;
  // Header names are compared without regard to case, as HTTP requires. The form of std::equal
  // with four iterators also compares the lengths, so a name that is just the beginning of another
  // does not match. The first match is returned as a copy.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    return std::nullopt;
  }
};

// Joins the client under test to the fake. storage() sets up the world, read() and publish() run
// one client operation to its end, and state() and requests() then show what reached the server.
// Answers are thus checked from both sides: by what the client returns and by what it sent.
class NativeFsTest : public cloud::testing::StorageWorldTest {
 protected:
  NativeFsTest() : StorageWorldTest("native-fs-") {}

  std::uint64_t count(std::string_view route) {
    // The state is kept in a local variable because find returns a pointer into it, which would
    // dangle if the state were a temporary that ended with the statement.
    auto s = state();
    return s.find("counts")->find(route)->as_u64();
  }
  std::uint64_t max_in_flight(std::string_view route) {
    auto s = state();
    return s.find("max_in_flight")->find(route)->as_u64();
  }
  // Rules that the storage world saw broken do not show in the client's answer, so a test has to
  // ask for them. They are added as non-fatal failures, which lets the whole list be printed.
  void expect_no_violations() {
    auto s = state();
    for (const auto& e : s.find("violations")->as_array()) ADD_FAILURE() << "storage world: " << e.as_string();
  }
  // Keeps the requests whose target contains the text, in the order of the log. The empty default
  // is found in any target, so it returns the full log, which is how a test shows that nothing was
  // sent.
  std::vector<Recorded> requests(std::string_view containing = {}) {
    std::vector<Recorded> out;
    auto all = json::read<json::Value>(fake_.requests_json());
    for (const auto& q : all->as_array()) {
      Recorded r{q.find("method")->as_string(), q.find("target")->as_string(), {}, {}, q.find("t")->as_f64()};
      for (const auto& h : q.find("headers")->as_array())
        r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      // The log carries bodies in base64, since uploaded bytes need not be valid text in JSON.
      r.body = *b64::base64_decode(q.find("body_b64")->as_string());
      if (r.target.find(containing) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  ArtifactStorageClient client() {
    ArtifactStorageClient c;
    c.base_url = fake_.base_url();
    return c;
  }
  static GitCredential credential() {
    GitCredential g;
    g.git_username = "q";
    g.token = "tok";
    return g;
  }

  // Two results are folded into one. The outer one says whether the task ran, the inner one is the
  // answer of the read; a failure of the task gets the prefix "task: ", so it does not pass for an
  // error of the read itself.
  Result<NativeReadOutcome> read(std::optional<NativeReadRange> range = std::nullopt,
                                 std::optional<std::string> snapshot = std::nullopt,
                                 std::string path = "dir/f.txt") {
    auto r = rt::block_on(read_native_file(client(), "proj", "fs", path, credential(),
                                           std::move(snapshot), range));
    if (!r) return std::unexpected(ClientError::client("task: " + r.error().text));
    return std::move(*r);
  }
  // Flattens the three outcomes of a read to one string for the tables: the error text, the bytes,
  // or a fixed text when the client gave only the identity of the file. That last outcome is a
  // success without content, not an error.
  static std::string content_of(const Result<NativeReadOutcome>& r) {
    if (!r) return r.error().display();
    if (auto* c = std::get_if<NativeReadContent>(&r.value())) return c->bytes;
    return "(identity only)";
  }

  // The world holding `content` at dir/f.txt, with more settings.
  void world_file(const std::string& content, std::string_view settings = "") {
    // The settings are JSON members without braces, and the comma is added only when there are
    // some. Content "x" with "part_size":20 gives
    // {"fs":{"files":{"dir/f.txt":"eA=="},"part_size":20}}.
    storage(R"({"fs":{"files":{"dir/f.txt":")" + b64::base64_encode(content) + "\"}" +
            (settings.empty() ? "" : ",") + std::string(settings) + "}}");
  }

  // Scripted plan pages by after_offset, and blobs under /blob/{name}.
  void script_page(std::uint64_t after, std::string_view page) {
    // The query is part of the script, so a page is tied to its cursor and to the page limit of
    // 4096 that the client asks for. For after = 10 the query is after_offset=10&limit=4096.
    fake_.script(R"({"method":"GET","path":")" + std::string(kPlanPath) + R"(","query":"after_offset=)" +
                 std::to_string(after) + R"(&limit=4096","responses":[{"json":)" + std::string(page) + "}]}");
  }
  void script_blob(std::string_view name, std::string_view resp) {
    fake_.script(R"({"method":"GET","path":"/blob/)" + std::string(name) + R"(","responses":[)" +
                 std::string(resp) + "]}");
  }
  std::string blob_url(std::string_view name) { return fake_.base_url() + "/blob/" + std::string(name) + "?sig=s"; }
  std::string part(std::string_view content, std::string_view blob, std::uint64_t offset = 0,
                   std::string_view extra = "") {
    // A raw part is stored as it is, so both lengths are the size of the content, and the id is
    // its SHA-256. The text in extra is put before the closing brace and has to begin with a
    // comma.
    return R"({"url":")" + blob_url(blob) + R"(","offset":)" + std::to_string(offset) +
           R"(,"stored_len":)" + std::to_string(content.size()) + R"(,"logical_len":)" +
           std::to_string(content.size()) + R"(,"compression":"raw","content_id":")" + sha256_hex(content) +
           R"(","hash_algorithm":"sha256")" + std::string(extra) + "}";
  }
  // The length and id come from the whole file and not from the parts on this page, because the
  // pages of one plan repeat the same identity. Without next the cursor is left out, which marks
  // the last page; extra again begins with a comma.
  static std::string page(std::string_view whole, std::vector<std::string> parts,
                          std::optional<std::uint64_t> next = std::nullopt, std::string_view extra = "") {
    std::string out = R"({"logical_len":)" + std::to_string(whole.size()) + R"(,"content_id":")" +
                      sha256_hex(whole) + R"(","hash_algorithm":"sha256","parts":[)";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    out += "]";
    if (next) out += R"(,"next_offset":)" + std::to_string(*next);
    return out + std::string(extra) + "}";
  }

  std::string write_file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // A complete request that has no changes yet. Sent as it is, it is refused as nothing to
  // publish, so a test adds its own writes, deletions, moves or copies.
  NativePublishRequest publication() {
    NativePublishRequest r;
    r.client = client();
    r.project_id = "proj";
    r.filesystem = "fs";
    r.username = "q";
    r.token = cloud::text::SecretText("tok");
    r.message = "msg";
    r.operation_id = "op-1";
    return r;
  }
  static void add_bytes(NativePublishRequest& r, std::string path, std::string content) {
    r.changes.byte_writes.push_back(NativePublishSource{std::move(path), std::make_shared<const std::string>(std::move(content))});
  }
  // Folds the result of the task and the result of the publication into one, in the same way as
  // read().
  Result<NativeDirectPublishResponse> publish(NativePublishRequest r) {
    auto out = rt::block_on(publish_native_changes(std::move(r)));
    if (!out) return std::unexpected(ClientError::client("task: " + out.error().text));
    return std::move(*out);
  }
  std::string world_file_content(std::string_view path) {
    auto s = state();
    const json::Value* f = s.find("fs")->find("files")->find(path);
    // A missing file gives a text of its own, because an empty string is the content of an empty
    // file.
    return f ? *b64::base64_decode(f->as_string()) : "(absent)";
  }
  json::Value last_publish() {
    auto s = state();
    const auto& all = s.find("fs")->find("publishes")->as_array();
    // Returns a copy, since the array belongs to the local state. With no publication yet the
    // answer is a default value instead of a call of back() on an empty array, which would be
    // undefined.
    return all.empty() ? json::Value() : all.back();
  }
};

// ---- answers ---------------------------------------------------------------------

TEST(NativeAnswers, DecodeTable) {
  auto head = decode_body<NativeHeadResponse>(R"({"generation":3})");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->generation, 3u);
  EXPECT_FALSE(head->snapshot_id);
  // The generation is required, while the snapshot id may be null or absent. The error points to
  // column 20, the closing brace, because only there is it certain that the field does not come.
  auto no_gen = decode_body<NativeHeadResponse>(R"({"snapshot_id":null})");
  ASSERT_FALSE(no_gen);
  EXPECT_EQ(ClientError::json_at_path(no_gen.error()).display(), "missing field `generation` at line 1 column 20");

  // previous_version is not a field of this answer; it is passed over without an error and does
  // not fill previous_version_id, which the next answer names in full.
  auto pub = decode_body<NativeDirectPublishResponse>(R"({"version_id":"v2","previous_version":"v1"})");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->version_id, "v2");
  EXPECT_FALSE(pub->previous_version_id);
  auto pub2 = decode_body<NativeDirectPublishResponse>(R"({"version_id":"v2","previous_version_id":"v1"})");
  ASSERT_TRUE(pub2 && pub2->previous_version_id);
  EXPECT_EQ(*pub2->previous_version_id, "v1");

  // The answer has no targets member, which has to read as an empty list and not as an error.
  auto lease = decode_body<NativeDirectUploadLeaseResponse>(
      R"({"lease_id":"l","expires_at_ms":1,"transport":"t","checksum_algorithm":"c",)"
      R"("max_blob_bytes":2,"max_targets_per_request":3,"max_parts_per_file":4})");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->targets.empty());
  // A length is unsigned, so -1 is refused, and the error has to lead with the path to the value
  // inside the array. What follows the path is not compared.
  auto bad_target = decode_body<NativeDirectBlobTargetsResponse>(
      R"({"targets":[{"blob_id":"x","logical_len":-1,"already_present":false}]})");
  ASSERT_FALSE(bad_target);
  EXPECT_TRUE(ClientError::json_at_path(bad_target.error()).display().starts_with("targets[0].logical_len: "))
      << ClientError::json_at_path(bad_target.error()).display();
  // An array where an object belongs is refused with the name of the wanted type, so the message
  // tells which answer was malformed.
  auto wrong_shape = decode_body<NativeDirectBlobTargetsResponse>("[]");
  ASSERT_FALSE(wrong_shape);
  EXPECT_NE(ClientError::json_at_path(wrong_shape.error()).display().find("struct NativeDirectBlobTargetsResponse"),
            std::string::npos)
      << ClientError::json_at_path(wrong_shape.error()).display();
}

// ---- reads through the world ---------------------------------------------------------

TEST_F(NativeFsTest, WholeFileAndRangesFetchOnlyTheirParts) {
  const std::string content = bytes_of(60, 1);
  world_file(content, R"("part_size":20)");
  // With 60 bytes in parts of 20, bytes 25 to 34 lie in the second part alone, while 15 to 24
  // touch the first two. A length of UINT64_MAX is cut at the end of the file and must not
  // overflow when added to the start. Length 0 gives empty content without a fetch, but a start at
  // 60, the end of the file, gives only the identity.
  struct Case {
    std::optional<NativeReadRange> range;
    std::string want;
    std::vector<std::string> ranges;  // Range headers sent to the blob store
  } cases[] = {
      {std::nullopt, content, {"bytes=0-19", "bytes=20-39", "bytes=40-59"}},
      {NativeReadRange{25, 10}, content.substr(25, 10), {"bytes=20-39"}},
      {NativeReadRange{15, 10}, content.substr(15, 10), {"bytes=0-19", "bytes=20-39"}},
      {NativeReadRange{50, UINT64_MAX}, content.substr(50), {"bytes=40-59"}},
      {NativeReadRange{0, 0}, "", {}},
      {NativeReadRange{60, 5}, "(identity only)", {}},
  };
  for (const auto& c : cases) {
    // The reset clears the log between the cases, so the ranges and the single plan request are
    // counted for one read alone. The world has to be switched on and filled again after it.
    fake_.reset();
    storage(R"({"enabled":true})");
    world_file(content, R"("part_size":20)");
    auto r = read(c.range);
    EXPECT_EQ(content_of(r), c.want) << (c.range ? c.range->start : 0);
    // The parts may be fetched at the same time, so the order of arrival is not fixed. A multiset
    // compares what was sent without the order and still notices a part that was fetched twice.
    std::multiset<std::string> sent;
    for (const auto& q : requests("/blobs/")) {
      sent.insert(q.header("Range").value_or("(none)"));
      EXPECT_FALSE(q.header("Authorization")) << "credentials went to the blob store";
    }
    EXPECT_EQ(sent, std::multiset<std::string>(c.ranges.begin(), c.ranges.end()));
    if (r && std::holds_alternative<NativeReadContent>(*r)) {
      const auto& got = std::get<NativeReadContent>(*r);
      EXPECT_EQ(got.logical_len, 60u);
      auto plan = requests("/read-plan/");
      ASSERT_EQ(plan.size(), 1u);
      // A traceparent header starts with the version and a dash, "00-", followed by 32 digits of
      // trace id, so this cuts out the id that the result must report to the caller.
      EXPECT_EQ(plan[0].header("traceparent")->substr(3, 32), got.trace_id);
    }
    if (r && std::holds_alternative<NativeReadIdentity>(*r)) {
      // Even without content the answer names the whole file: its full length, and not that of the
      // range asked for, with its hash and the algorithm.
      const auto& id = std::get<NativeReadIdentity>(*r);
      EXPECT_EQ(id.logical_len, 60u);
      EXPECT_EQ(id.hash_algorithm, "blake3");
      EXPECT_EQ(id.content_id.size(), 64u);
    }
  }
  expect_no_violations();
}

TEST_F(NativeFsTest, PagesFollowTheCursorAndCarryTheSnapshot) {
  const std::string content = bytes_of(50, 2);
  const std::string snap(64, 'a');
  // 50 bytes in parts of 10 make five parts, and two parts a page make three pages that start at
  // 0, 20 and 40. The snapshot has to be repeated in each page request, or later pages could
  // describe another version.
  world_file(content, R"("part_size":10,"page_parts":2,"snapshot_id":")" + snap + "\"");
  EXPECT_EQ(content_of(read(std::nullopt, snap)), content);
  std::vector<std::string> targets;
  for (const auto& q : requests("/read-plan/")) targets.push_back(q.target);
  const std::string base = "/project/proj/repos/fs/fs/read-plan/dir/f.txt?snapshot=" + snap;
  EXPECT_EQ(targets, (std::vector<std::string>{base + "&after_offset=0&limit=4096",
                                               base + "&after_offset=20&limit=4096",
                                               base + "&after_offset=40&limit=4096"}));
  EXPECT_EQ(count("blob_get"), 5u);
  expect_no_violations();
}

TEST_F(NativeFsTest, ZstdPartsAreDecodedAndChecked) {
  // The 13000 bytes give four parts of at most 4096. The runs of one letter compress well and the
  // random letters between them poorly, so stored and logical lengths differ by a different amount
  // from part to part.
  const std::string content = std::string(5000, 'x') + bytes_of(3000, 3) + std::string(5000, 'y');
  world_file(content, R"("part_size":4096,"compress":true)");
  EXPECT_EQ(content_of(read()), content);
  // Bytes 4000 to 4199 cross the border at 4096, so two parts have to be decoded in full before
  // the range can be cut from them.
  EXPECT_EQ(content_of(read(NativeReadRange{4000, 200})), content.substr(4000, 200));
  expect_no_violations();
}

TEST_F(NativeFsTest, ABlobStoreIgnoringTheRange) {
  // One part at offset 0 whose object is exactly the part: the whole object is the part.
  const std::string small = bytes_of(30, 4);
  // The part size of 64 is more than the 30 bytes, which leaves a single part that starts at 0.
  world_file(small, R"("part_size":64,"ignore_range":true)");
  EXPECT_EQ(content_of(read()), small);
  // Several parts in one object: a 200 cannot stand in for any of them.
  fake_.reset();
  storage(R"({"enabled":true})");
  // Now three parts of 10 bytes share the object. The full object is longer than any part asked
  // for, and the read falls back to the identity instead of cutting the part out of it.
  world_file(small, R"("part_size":10,"ignore_range":true)");
  EXPECT_EQ(content_of(read()), "(identity only)");
}

TEST_F(NativeFsTest, PartFetchesRetryTwiceThenGiveUp) {
  const std::string content = bytes_of(40, 5);
  world_file(content, R"("part_size":64)");
  // One status is used up by each request to the route, so two of them let the third attempt
  // through.
  storage(R"({"faults":[{"route":"blob_get","statuses":[503,503]}]})");
  EXPECT_EQ(content_of(read()), content);
  auto gets = requests("/blobs/");
  // The first attempt and two retries make three requests. The second pause has to be about twice
  // the first, and the upper bound on both together catches a wait that is much too long.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_GE(gets[1].t - gets[0].t, 0.024);
  EXPECT_GE(gets[2].t - gets[1].t, 0.049);
  EXPECT_LT(gets[2].t - gets[0].t, 1.0);

  // Three failures use up the attempts. The store being out of reach is not an error of the read:
  // the caller still gets the identity of the file.
  storage(R"({"faults":[{"route":"blob_get","statuses":[503,503,503]}]})");
  EXPECT_EQ(content_of(read()), "(identity only)");
  // Only one 404 is scripted, so a second attempt would have succeeded. The missing content shows
  // that this status is not retried.
  storage(R"({"faults":[{"route":"blob_get","statuses":[404]}]})");
  EXPECT_EQ(content_of(read()), "(identity only)");
}

TEST_F(NativeFsTest, InlineContentAndTheEmptyFile) {
  // The 5 bytes are below the inline limit of 16, so they arrive inside the plan, and a range has
  // to be cut from them without the blob store.
  world_file("hello", R"("inline_max":16)");
  EXPECT_EQ(content_of(read()), "hello");
  EXPECT_EQ(content_of(read(NativeReadRange{1, 3})), "ell");
  fake_.reset();
  storage(R"({"enabled":true})");
  world_file("");
  EXPECT_EQ(content_of(read()), "");
  // Offset 0 is already the end of an empty file, so a range of one byte has no content, while the
  // read of the whole file above succeeds with the empty string.
  EXPECT_EQ(content_of(read(NativeReadRange{0, 1})), "(identity only)");
  EXPECT_EQ(count("blob_get"), 0u);
}

// ---- scripted plans ----------------------------------------------------------------------

TEST_F(NativeFsTest, PlanFaultsTable) {
  // a has 10 bytes and b has 20, so a sound plan describes 30 bytes and its second page starts at
  // 10. The cursors and lengths in the table are to be read against these numbers.
  const std::string a = "0123456789", b = "abcdefghijklmnopqrst", whole = a + b;
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::string>> pages;
    std::string want;  // content, "(identity only)" or the error
  };
  // The reset before each case also drops the scripts, so the blobs are set up again by calling
  // this. "short" answers with 9 of the 10 bytes that its part announces.
  auto blobs = [&] {
    script_blob("a", R"({"status":206,"body":")" + a + "\"}");
    script_blob("b", R"({"status":206,"body":")" + b + "\"}");
    script_blob("short", R"({"status":206,"body":")" + a.substr(1) + "\"}");
    // Slow answers, so that a later part finishes first.
    script_blob("slow-a", R"({"status":206,"delay_ms":150,"body":")" + a + "\"}");
    script_blob("slow-missing", R"({"status":404,"delay_ms":150})");
    script_blob("missing", R"({"status":404})");
  };
  const std::string pa = part(a, "a"), pb = part(b, "b");
  std::string other_len = page(whole, {pb});
  // The first "30" in the page is its logical length, which stands before the hashes and the
  // parts, so this changes the identity and nothing else.
  other_len.replace(other_len.find("30"), 2, "31");
  std::string wrong_id = part(a, "a");
  // The id is replaced by the hash of other bytes with the same 64 digits, so the plan stays well
  // formed and the fault shows only when the fetched bytes are hashed.
  wrong_id.replace(wrong_id.find(sha256_hex(a)), 64, sha256_hex("another"));
  std::string slow_wrong_id = part(a, "slow-a");
  slow_wrong_id.replace(slow_wrong_id.find(sha256_hex(a)), 64, sha256_hex("another"));
  // Parts that check out on their own, under a file identity that does not.
  std::string other_file = page(whole, {pa, pb});
  // b + a has the same bytes and length as the file but in the other order, so only the hash over
  // the joined content can notice it.
  other_file.replace(other_file.find(sha256_hex(whole)), 64, sha256_hex(b + a));
  std::string unknown_algorithm = page(whole, {pa, pb});
  // The search includes "parts", which follows the algorithm of the file but not that of a part,
  // so only the file-level field is changed. The replaced text, without the comma and "parts", is
  // 25 characters.
  unknown_algorithm.replace(unknown_algorithm.find(R"("hash_algorithm":"sha256","parts")"), 25,
                            R"("hash_algorithm":"md5")");
  // A cursor has to equal the bytes described so far and move forward: after 10 bytes 11 is
  // refused, and so is 0 on a page without parts. Two parts of 18446744073709551615 and 1 bytes
  // overflow the 64-bit sum. The inline text YWJj decodes to 3 bytes, so it fails on the length,
  // 30, before any hash. Where content cannot be had, through a missing URL, a 404 or a wrong blob
  // length, the identity is returned; where the plan or the bytes contradict themselves, the read
  // fails.
  Case cases[] = {
      {"two pages", {{0, page(whole, {pa}, 10)}, {10, page(whole, {pb})}}, whole},
      {"identity changed", {{0, page(whole, {pa}, 10)}, {10, other_len}},
       kReadPrefix + "read-plan identity changed between immutable pages"},
      {"cursor that does not move", {{0, page(whole, {}, 0)}},
       kReadPrefix + "read-plan pagination cursor did not match its described bytes"},
      {"cursor past its bytes", {{0, page(whole, {pa}, 11)}},
       kReadPrefix + "read-plan pagination cursor did not match its described bytes"},
      {"parts short of the file", {{0, page(whole + "x", {pa, pb})}},
       kReadPrefix + "read-plan parts do not cover the complete file"},
      {"empty part",
       {{0, page(whole, {R"({"url":"http://127.0.0.1:1/x","offset":0,"stored_len":0,"logical_len":30,"compression":"raw","content_id":"x","hash_algorithm":"sha256"})"})}},
       kReadPrefix + "read-plan contains an empty or overflowing part"},
      {"overflowing parts",
       {{0, page(whole, {R"({"offset":0,"stored_len":1,"logical_len":18446744073709551615,"compression":"raw","content_id":"x","hash_algorithm":"sha256"})",
                         R"({"offset":0,"stored_len":1,"logical_len":1,"compression":"raw","content_id":"x","hash_algorithm":"sha256"})"})}},
       kReadPrefix + "read-plan contains an empty or overflowing part"},
      {"inline with a cursor", {{0, page(whole, {}, 30, R"(,"inline_base64":")" + b64::base64_encode(whole) + "\"")}},
       kReadPrefix + "inline read-plan mixed inline bytes with parts or pagination"},
      {"inline with parts", {{0, page(whole, {pa}, std::nullopt, R"(,"inline_base64":")" + b64::base64_encode(whole) + "\"")}},
       kReadPrefix + "inline read-plan mixed inline bytes with parts or pagination"},
      {"inline unpadded", {{0, page(whole, {}, std::nullopt, R"(,"inline_base64":"YWJj")")}},
       kReadPrefix + "logical content is 3 bytes, expected 30"},
      {"inline bad base64", {{0, page(whole, {}, std::nullopt, R"(,"inline_base64":"YWJ")")}},
       kReadPrefix + "invalid inline filesystem content: Invalid padding"},
      {"inline other content", {{0, page(whole, {}, std::nullopt, R"(,"inline_base64":")" + b64::base64_encode(b + a) + "\"")}},
       kReadPrefix + "logical filesystem content checksum mismatch"},
      {"no content id", {{0, R"({"logical_len":0,"parts":[],"hash_algorithm":"sha256"})"}},
       kReadPrefix + "content ID is missing"},
      {"no algorithm", {{0, R"({"logical_len":0,"parts":[],"content_id":"x"})"}},
       kReadPrefix + "hash algorithm is missing"},
      {"a part without URL", {{0, page(whole, {pa, R"({"offset":0,"stored_len":20,"logical_len":20,"compression":"raw","content_id":"x","hash_algorithm":"sha256"})"})}},
       "(identity only)"},
      {"stored checksum", {{0, page(whole, {part(a, "a", 0, R"(,"stored_checksum_sha256":")" + sha256_hex("other") + "\""), pb})}},
       kReadPrefix + "stored filesystem content checksum mismatch"},
      {"stored checksum in capitals never matches",
       {{0, page(whole, {part(a, "a", 0, R"(,"stored_checksum_sha256":"6B86B273FF34FCE19D6B804EFF5A3F5747ADA4EAA22F1D49C01E52DDB7875B4B")"), pb})}},
       kReadPrefix + "stored filesystem content checksum mismatch"},
      {"file content id over sound parts", {{0, other_file}},
       kReadPrefix + "logical filesystem content checksum mismatch"},
      {"file algorithm unknown", {{0, unknown_algorithm}},
       kReadPrefix + "unsupported content hash algorithm \"md5\""},
      {"part content id", {{0, page(whole, {wrong_id, pb})}},
       kReadPrefix + "logical filesystem content checksum mismatch"},
      {"a blob of the wrong length", {{0, page(whole, {part(a, "short"), pb})}}, "(identity only)"},
      {"unknown compression", {{0, page(whole, {R"({"url":")" + blob_url("a") + R"(","offset":0,"stored_len":10,"logical_len":10,"compression":"br\"x","content_id":"x","hash_algorithm":"sha256"})", pb})}},
       kReadPrefix + "unsupported filesystem compression \"br\\\"x\""},
      {"stored range overflows", {{0, page(whole, {part(a, "a", 18446744073709551615ull), pb})}},
       kReadPrefix + "read-plan returned an invalid byte range"},
      {"signed URL", {{0, page(whole, {R"({"url":"ftp://x/y","offset":0,"stored_len":10,"logical_len":10,"compression":"raw","content_id":"x","hash_algorithm":"sha256"})", pb})}},
       kReadPrefix + "server returned an unsupported signed blob URL"},
      // Parts are judged in plan order, whichever answer comes first.
      {"an unavailable part before a failing one",
       {{0, page(whole, {part(a, "slow-missing"),
                         part(b, "b", 0, R"(,"stored_checksum_sha256":")" + sha256_hex("other") + "\"")})}},
       "(identity only)"},
      {"a failing part before an unavailable one", {{0, page(whole, {slow_wrong_id, part(b, "missing")})}},
       kReadPrefix + "logical filesystem content checksum mismatch"},
      {"merkle leaf", {{0, page(whole, {part(a, "a", 0), pb})}}, whole},
  };
  // The last case: a file-level recipe root over parts checked on their own.
  std::string& merkle = cases[std::size(cases) - 1].pages[0].second;
  // The identity is no hash here and the algorithm is the recipe root, so the file is checked by
  // its length alone and the parts by their own ids. The reference is taken by position, so this
  // case has to stay the last in the table.
  merkle.replace(merkle.find(sha256_hex(whole)), 64, "recipe-root");
  merkle.replace(merkle.find(R"("hash_algorithm":"sha256","parts")"), 25, R"("hash_algorithm":"native-merkle-v1")");
  for (const auto& c : cases) {
    fake_.reset();
    blobs();
    for (const auto& [after, body] : c.pages) script_page(after, body);
    EXPECT_EQ(content_of(read()), c.want) << c.what;
  }
  // A part that names the recipe-root algorithm fails.
  fake_.reset();
  blobs();
  // The position is looked up in an equal string, because the part is changed in the same
  // expression that builds it. The match is 8 characters, counting the quotes.
  script_page(0, page(whole, {part(a, "a", 0, "").replace(part(a, "a").find("\"sha256\""), 8, "\"native-merkle-v1\""), pb}));
  EXPECT_EQ(content_of(read()), kReadPrefix + "a leaf read-plan entry used a recipe-root hash algorithm");
}

// The part limit counts the parts of every page: reached exactly it passes,
// one more on a later page fails before any part is fetched.
TEST_F(NativeFsTest, ThePartLimitCountsEveryPage) {
  const std::string a = "0123456789";
  // Five equal pieces make 50 bytes, so a single scripted blob can answer for each part, and pages
  // of two parts start at 0, 20 and 40.
  const std::string whole = a + a + a + a + a;
  const std::string pa = part(a, "a");
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::string>> pages;
    std::string want;
  } cases[] = {
      {"five parts over three pages",
       {{0, page(whole, {pa, pa}, 20)}, {20, page(whole, {pa, pa}, 40)}, {40, page(whole, {pa})}},
       whole},
      {"six parts",
       {{0, page(whole + a, {pa, pa}, 20)}, {20, page(whole + a, {pa, pa}, 40)},
        {40, page(whole + a, {pa, pa})}},
       kReadPrefix + "read-plan exceeds the 5 part SDK safety limit"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    script_blob("a", R"({"status":206,"body":")" + a + R"("})");
    for (const auto& [after, body] : c.pages) script_page(after, body);
    // The limit is a parameter of this inner function, so the test can reach it with 5 parts
    // instead of the large number that normal reads use.
    auto r = rt::block_on(detail::read_native_file_limited(client(), "proj", "fs", "dir/f.txt", credential(),
                                                           std::nullopt, std::nullopt, 5));
    // The outer result is the task. It must have run in both cases, because the refusal is
    // expected in the inner result.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(content_of(*r), c.want) << c.what;
    // The count fails on the third page although four parts were already accepted, so an empty log
    // shows that no fetch starts before the plan is complete.
    if (!*r) {
      EXPECT_TRUE(requests("/blob/").empty()) << c.what;
    }
  }
  // The test above brings its own limit, so the value for normal reads is pinned apart from it.
  EXPECT_EQ(kReadPlanMaxParts, 1000000u);
}

TEST_F(NativeFsTest, PlanRequestErrorsPassThrough) {
  fake_.script(R"({"method":"GET","path":")" + std::string(kPlanPath) +
               R"(","responses":[{"status":403,"body":"no access"}]})");
  // A refused plan request is an error of the read, unlike a refused part fetch: without the plan
  // there is no identity to fall back to.
  EXPECT_EQ(content_of(read()), "Authorization failed: no access");
  fake_.script(R"({"method":"GET","path":")" + std::string(kPlanPath) +
               R"(","responses":[{"json":{"logical_len":"x","parts":[]}}]})");
  auto r = read();
  ASSERT_FALSE(r);
  // The error begins with the path of the field that could not be decoded, as the decoding table
  // above expects for the other answers.
  EXPECT_TRUE(r.error().display().starts_with("logical_len: ")) << r.error().display();
}

// ---- publication ---------------------------------------------------------------------

TEST_F(NativeFsTest, MetadataOnlyRoad) {
  std::string files;
  // Writes 130 files, d0 to d129, each holding eA==, the base64 of x. They are the supply for the
  // publication at the limit of 128 below.
  for (int i = 0; i < 130; ++i) files += (i ? "," : "") + ("\"d" + std::to_string(i) + "\":\"eA==\"");
  storage(R"({"fs":{"files":{)" + files + "}}}");
  auto r = publication();
  r.changes.deletes = {"d0", "d1"};
  r.changes.moves = {{"d2", "moved/d2"}};
  r.changes.copies = {{"d3", "copied"}};
  auto out = publish(std::move(r));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->version_id.size(), 64u);
  EXPECT_FALSE(out->previous_version_id);
  // Changes without any write go out in one request. There are no bytes to upload, so neither the
  // head nor an upload lease is asked for.
  EXPECT_EQ(count("fs_mutations"), 1u);
  EXPECT_EQ(count("fs_head") + count("fs_lease"), 0u);
  auto sent = requests("/fs/mutations");
  // The body is compared as a whole, which fixes the order of the mutations: deletions, then
  // moves, then copies, whatever order the request was filled in.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"operation_id":"op-1","message":"msg","mutations":[{"type":"delete","path":"d0"},)"
            R"({"type":"delete","path":"d1"},{"type":"move","from":"d2","to":"moved/d2"},)"
            R"({"type":"copy","from":"d3","to":"copied"}]})");
  EXPECT_EQ(world_file_content("moved/d2"), "x");
  EXPECT_EQ(world_file_content("d0"), "(absent)");

  // 128 mutations pass; 129 fail before anything is sent.
  auto at_limit = publication();
  // d4 to d129 are 126 deletions, and two copies bring the number to exactly 128. The copies start
  // from files that the first publication made, so that one has to have succeeded.
  for (int i = 4; i < 130; ++i) at_limit.changes.deletes.push_back("d" + std::to_string(i));
  at_limit.changes.copies = {{"moved/d2", "c1"}, {"copied", "c2"}};
  ASSERT_TRUE(publish(std::move(at_limit)));
  auto over = publication();
  // 100 deletions and 29 moves make 129, which shows that the limit counts the kinds together and
  // not one by one.
  for (int i = 0; i < 100; ++i) over.changes.deletes.push_back("x" + std::to_string(i));
  for (int i = 0; i < 29; ++i) over.changes.moves.push_back({"y" + std::to_string(i), "z" + std::to_string(i)});
  // The log is cleared first, so that an empty log afterwards proves that the refused publications
  // sent nothing.
  fake_.reset();
  EXPECT_EQ(publish(std::move(over)).error().display(),
            "Client error: metadata-only publication contains 129 mutations; the low-latency limit is 128");
  EXPECT_TRUE(requests().empty());

  auto empty = publication();
  EXPECT_EQ(publish(std::move(empty)).error().display(),
            "Client error: nothing to publish: no writes, deletions, moves, or copies given");
  auto bad_path = publication();
  // The deletion is valid and only the destination of the copy is not, so both ends of a copy have
  // to be checked before anything goes out.
  bad_path.changes.deletes = {"ok"};
  bad_path.changes.copies = {{"a", "../b"}};
  EXPECT_EQ(publish(std::move(bad_path)).error().display(), "Client error: invalid native filesystem path \"../b\"");
  EXPECT_TRUE(requests().empty());
}

TEST_F(NativeFsTest, WritesGoStraightToTheBlobStoreAndReadBack) {
  const std::string big = bytes_of(100000, 6);
  const std::string local = write_file("local.bin", bytes_of(5000, 7));
  auto r = publication();
  add_bytes(r, "dir/f.txt", big);
  // The four writes hold two different non-empty contents, because "same.txt" repeats the first
  // one and the empty file has nothing to upload. That is why two PUTs and two uploads are
  // expected below against four mutations.
  add_bytes(r, "same.txt", big);  // one upload for both
  add_bytes(r, "empty.txt", "");
  r.changes.path_writes.push_back(NativePublishSource{"local.bin", NativeLocalContent{local}});
  auto out = publish(std::move(r));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_FALSE(out->previous_version_id);
  expect_no_violations();
  EXPECT_EQ(count("fs_head"), 1u);
  EXPECT_EQ(count("fs_lease"), 1u);
  // The lease answer already brings the targets for the blobs it was asked about, so no further
  // request for targets is needed.
  EXPECT_EQ(count("fs_targets"), 0u);
  EXPECT_EQ(count("blob_put"), 2u);
  auto pub = last_publish();
  // The filesystem had no version yet, so the publication states null as the version it expects
  // instead of leaving the field out.
  EXPECT_TRUE(pub.find("expected_version_id")->is_null());
  EXPECT_FALSE(pub.find("retain_as_snapshot")->as_bool());
  EXPECT_EQ(pub.find("uploads")->as_array().size(), 2u);
  const auto& muts = pub.find("mutations")->as_array();
  ASSERT_EQ(muts.size(), 4u);
  // In-memory writes come before local files, in the order they were added, so index 2 is the
  // empty file. It names the hash of no bytes with length 0, though no such blob was uploaded.
  const auto& empty_blobs = muts[2].find("blobs")->as_array();
  ASSERT_EQ(empty_blobs.size(), 1u);
  EXPECT_EQ(empty_blobs[0].find("blob_id")->as_string(), sha256_hex(""));
  EXPECT_EQ(empty_blobs[0].find("logical_len")->as_u64(), 0u);
  for (const auto& put : requests("/blobs/b-")) {
    EXPECT_EQ(put.method, "PUT");
    EXPECT_FALSE(put.header("traceparent"));
    // The header has to be the base64 of the raw digest. It is computed here from the body that
    // arrived, so it also shows that the right bytes went with the right target.
    EXPECT_EQ(put.header("x-amz-checksum-sha256"), b64::base64_encode(std::string_view(
        reinterpret_cast<const char*>(cloud::crypto::sha256(put.body).data()), 32)));
  }
  EXPECT_EQ(world_file_content("local.bin"), bytes_of(5000, 7));
  EXPECT_EQ(world_file_content("empty.txt"), "");

  // The next publication expects the version the first one made, and the
  // content reads back through the blob store.
  EXPECT_EQ(content_of(read()), big);
  auto again = publication();
  add_bytes(again, "dir/f.txt", big + "!");
  auto second = publish(std::move(again));
  ASSERT_TRUE(second) << second.error().display();
  // The two publications form a chain: the version made by the first has to be both the one
  // expected by the second request and the one reported as previous.
  EXPECT_EQ(second->previous_version_id, out->version_id);
  EXPECT_EQ(last_publish().find("expected_version_id")->as_string(), out->version_id);
  EXPECT_EQ(content_of(read()), big + "!");
}

TEST_F(NativeFsTest, PresentBlobsAreNotUploadedButStayInTheirPut) {
  // The service holds this content from the start, although no file names it.
  storage(R"({"fs":{"present":[")" + b64::base64_encode("held") + "\"]}}");
  auto r = publication();
  add_bytes(r, "a", "held");
  add_bytes(r, "b", "new");
  ASSERT_TRUE(publish(std::move(r)));
  auto pub = last_publish();
  const auto& uploads = pub.find("uploads")->as_array();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].find("blob_id")->as_string(), sha256_hex("new"));
  // The first mutation still names the held blob. If it were dropped along with its upload, the
  // file "a" would be published without its content.
  EXPECT_EQ(pub.find("mutations")->as_array()[0].find("blobs")->as_array()[0].find("blob_id")->as_string(),
            sha256_hex("held"));
  EXPECT_EQ(count("blob_put"), 1u);
  expect_no_violations();
}

TEST_F(NativeFsTest, TargetBatchesBeyondTheLeaseBody) {
  // The lease request names at most 256 blobs, and the rest are asked for in batches. With 257 one
  // is left over. In the last row the lease brings no targets at all, so the full 300 are asked
  // for in batches of at most 64: four of 64 and one of 44.
  struct Case {
    std::size_t parts;
    std::string settings;
    std::vector<std::uint64_t> batches;  // sizes, sorted
    std::size_t lease_named;
  } cases[] = {
      {256, "", {}, 256},
      {257, "", {1}, 256},
      {300, R"("lease_targets":false,"lease":{"max_targets_per_request":64})", {44, 64, 64, 64, 64}, 256},
  };
  for (const auto& c : cases) {
    fake_.reset();
    // The delays keep requests open long enough to overlap; without them the highest number in
    // flight would depend on chance.
    storage(R"({"enabled":true,"delay_ms":{"fs_targets":150,"blob_put":30}})");
    if (!c.settings.empty()) storage(R"({"fs":{)" + c.settings + "}}");
    auto r = publication();
    // The contents differ by their number, so the number of files is also the number of blobs to
    // upload.
    for (std::size_t i = 0; i < c.parts; ++i) add_bytes(r, "f" + std::to_string(i), "content " + std::to_string(i));
    auto out = publish(std::move(r));
    ASSERT_TRUE(out) << c.parts << ": " << out.error().display();
    auto s = state();
    std::vector<std::uint64_t> batches;
    for (const auto& b : s.find("fs")->find("target_batches")->as_array()) batches.push_back(b.as_u64());
    // Batches run at the same time and may arrive in any order, so they are sorted before the
    // comparison.
    std::sort(batches.begin(), batches.end());
    EXPECT_EQ(batches, c.batches) << c.parts;
    EXPECT_EQ(s.find("fs")->find("lease_bodies")->as_array()[0].as_array().size(), c.lease_named);
    EXPECT_EQ(count("blob_put"), c.parts);
    EXPECT_LE(max_in_flight("fs_targets"), 4u);
    EXPECT_LE(max_in_flight("blob_put"), 8u);
    // Only this row has more than four batches, so only here can the limit of four target requests
    // be reached as well as kept.
    if (c.parts == 300) {
      EXPECT_EQ(max_in_flight("fs_targets"), 4u);
      EXPECT_EQ(max_in_flight("blob_put"), 8u);
      // The lease id is one encoded segment of the targets path.
      EXPECT_FALSE(requests("/fs/upload-leases/lease%2F1/targets").empty());
    }
    expect_no_violations();
  }
}

TEST_F(NativeFsTest, LeaseChecksTable) {
  // The rows change one lease setting each, and the checksum name is compared with its case.
  // 67108864 is the 64 MiB part size: a server that takes exactly this much passes, and one byte
  // less is refused because a full part would not fit.
  struct Case {
    std::string lease;
    std::string want;
  } cases[] = {
      {R"("checksum_algorithm":"SHA256")",
       "Client error: server returned unsupported direct upload transport checksum_presigned_put with checksum SHA256"},
      {R"("transport":"multipart")",
       "Client error: server returned unsupported direct upload transport multipart with checksum sha256"},
      {R"("max_targets_per_request":0)", "Client error: server returned a zero direct-upload batching limit"},
      {R"("max_parts_per_file":0)", "Client error: server returned a zero direct-upload batching limit"},
      {R"("max_blob_bytes":67108863)",
       "Client error: server direct-upload part limit 67108863 is smaller than the SDK's 67108864 byte part size"},
      {R"("max_blob_bytes":67108864)", "(ok)"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    storage(R"({"enabled":true,"fs":{"lease":{)" + c.lease + "}}}");
    auto r = publication();
    add_bytes(r, "a", "x");
    auto out = publish(std::move(r));
    EXPECT_EQ(out ? std::string("(ok)") : out.error().display(), c.want) << c.lease;
    if (!out) {
      // The lease has to be judged before the first upload, so a refused one leaves the blob store
      // untouched.
      EXPECT_EQ(count("blob_put"), 0u);
    }
  }
  fake_.reset();
  storage(R"({"enabled":true,"fs":{"lease":{"max_parts_per_file":1}}})");
  // One byte more than a part makes two parts, which passes the batching checks of the lease and
  // breaks only the limit of one part per file.
  const std::string two_parts = write_file("two", std::string(PUBLICATION_PART_SIZE + 1, 'p'));
  auto r = publication();
  r.changes.path_writes.push_back(NativePublishSource{"two", NativeLocalContent{two_parts}});
  EXPECT_EQ(publish(std::move(r)).error().display(),
            "Client error: native file has 2 parts, exceeding the server's 1 part limit");
}

TEST_F(NativeFsTest, AFailedLeaseWithBlobsIsAskedOnceMoreWithout) {
  storage(R"({"faults":[{"route":"fs_lease","statuses":[400]}]})");
  auto r = publication();
  add_bytes(r, "a", "x");
  ASSERT_TRUE(publish(std::move(r)));
  auto leases = requests("/fs/upload-leases");
  // The filter also matches the request for targets, whose path lies below that of the lease, so
  // there may be more than two entries; the two lease requests come first.
  ASSERT_GE(leases.size(), 2u);
  EXPECT_EQ(leases[0].body, R"({"blobs":[{"blob_id":")" + sha256_hex("x") + R"(","logical_len":1}]})");
  // The second attempt has no body at all, which differs from the empty list of blobs that an
  // empty file sends.
  EXPECT_EQ(leases[1].body, "");
  EXPECT_EQ(count("fs_targets"), 1u);  // the fallback lease brings no targets
  expect_no_violations();

  // An empty file names no blob: its failed lease is final.
  fake_.reset();
  storage(R"({"enabled":true,"faults":[{"route":"fs_lease","statuses":[400]}]})");
  auto e = publication();
  // The hash is needed in the put but there is nothing to upload. Asking again without blobs would
  // be the same question, so one request is expected and its error is passed on.
  add_bytes(e, "empty", "");
  auto out = publish(std::move(e));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), R"(Server error: 400 Bad Request - {"error":"injected 400"})");
  EXPECT_EQ(requests("/fs/upload-leases").size(), 1u);
  EXPECT_EQ(requests("/fs/upload-leases")[0].body, R"({"blobs":[]})");
}

TEST_F(NativeFsTest, UploadRetriesAndFinalAnswers) {
  // Four failures and then a success: the upload is tried five times in all, which the next part
  // of the test shows to be the limit.
  storage(R"({"faults":[{"route":"blob_put","statuses":[503,503,503,503]}]})");
  auto r = publication();
  add_bytes(r, "a", "x");
  ASSERT_TRUE(publish(std::move(r)));
  auto puts = requests("/blobs/b-");
  ASSERT_EQ(puts.size(), 5u);
  // The pause doubles from one retry to the next. The lower bound leaves 2 ms for the clock and
  // the upper one half a second for a busy machine.
  const double want[] = {0.05, 0.1, 0.2, 0.4};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(puts[i + 1].t - puts[i].t, want[i] - 0.002) << i;
    EXPECT_LT(puts[i + 1].t - puts[i].t, want[i] + 0.5) << i;
  }
  for (int status : {503, 403}) {
    fake_.reset();
    // Five failures use up the attempts for 503. For 403 a single one is scripted, so a retry
    // would have succeeded, and the error shows that this answer is final.
    const std::string statuses = status == 503 ? "[503,503,503,503,503]" : "[403]";
    storage(R"({"enabled":true,"faults":[{"route":"blob_put","statuses":)" + statuses + "}]}");
    auto again = publication();
    add_bytes(again, "a", "x");
    auto out = publish(std::move(again));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Server error: " + std::to_string(status) +
                                         (status == 503 ? " Service Unavailable" : " Forbidden") +
                                         R"( - {"error":"injected )" + std::to_string(status) + "\"}");
    EXPECT_EQ(requests("/blobs/b-").size(), status == 503 ? 5u : 1u);
    // A failed upload has to stop the publication, otherwise a version would name a blob that the
    // store does not hold.
    EXPECT_EQ(count("fs_publish"), 0u);
    EXPECT_EQ(out.error().full_text().find("presigned-secret"), std::string::npos);
  }
}

TEST_F(NativeFsTest, ALocalFileChangedAfterHashingIsNotUploaded) {
  const std::string local = write_file("changing", "0123456789");
  // The file is hashed while the head request is still open, so the delay makes a wide gap between
  // the hashing and the upload that can start only once the head is known.
  storage(R"({"delay_ms":{"fs_head":1500}})");
  auto r = publication();
  r.changes.path_writes.push_back(NativePublishSource{"changing", NativeLocalContent{local}});
  std::thread writer([&] {
    // Long after the file was hashed, long before the head answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The new content has the same 10 bytes of length, so comparing the size of the file would not
    // reveal the change.
    std::ofstream(local, std::ios::binary) << "9876543210";
  });
  auto out = publish(std::move(r));
  // The thread is joined before the first assertion that can leave the test, because destroying a
  // thread that is still joinable ends the program.
  writer.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Client error: native publication source " + local + " changed after it was hashed");
  EXPECT_EQ(count("fs_publish"), 0u);
  auto s = state();
  // The store received no bytes, so the change was noticed before the upload and not through a
  // checksum refused by the server.
  EXPECT_TRUE(s.find("fs")->find("puts")->as_array().empty());
}

// A file of two parts whose first part the service holds from the
// publication before, rewritten in place (new first and last pages) once
// that part was read: only the last part would be uploaded and read again,
// and the file published would be A's first part and B's last.
TEST_F(NativeFsTest, ALocalFileRewrittenInPlaceWhileHashedIsNotPublished) {
  // The size of 64 MiB and 4096 bytes gives one full part and a short second one. The two
  // replacements change 4096 bytes at the start of each part and leave the size as it was.
  const std::string a(PUBLICATION_PART_SIZE + 4096, 'a');
  std::string b = a;
  b.replace(0, 4096, 4096, 'b');
  b.replace(PUBLICATION_PART_SIZE, 4096, 4096, 'b');
  const std::string local = write_file("big", a);
  const auto storage_client = minting_client();
  // Goes through the push call that users of the client have, not through publish(), so the check
  // is shown to hold for that road too.
  auto push_paths = [&] {
    FilesystemPush p{"proj", "fs", {}, "m", std::nullopt};
    p.changes.path_writes.push_back(NativePublishSource{"big", NativeLocalContent{local}});
    auto r = rt::block_on(api_client_push_filesystem_paths(storage_client, std::move(p)));
    return r ? std::move(*r) : std::unexpected(ClientError::client("task: " + r.error().text));
  };
  // The first push has to succeed, because the case rests on the service holding the first part of
  // the old content.
  auto first = push_paths();
  ASSERT_TRUE(first) << first.error().display();
  cloud::testing::RewriteWhileHashed rewrite(local, b, PUBLICATION_PART_SIZE);
  auto again = push_paths();
  // Makes sure the rewrite did take place; if it had come too late, the push could succeed or fail
  // for another reason and the test would say nothing.
  EXPECT_EQ(rewrite.outcome(), "rewritten");
  EXPECT_EQ(again ? "published " + *again : again.error().display(),
            "Client error: reading native publication source " + local + ": file changed while hashing");
}

TEST_F(NativeFsTest, TheFirstFailureOfHeadAndPreparationWins) {
  // Here the content is sound and only the head fails, so the error has to be the server's.
  storage(R"({"faults":[{"route":"fs_head","statuses":[404]}]})");
  auto r = publication();
  add_bytes(r, "a", "x");
  EXPECT_EQ(publish(std::move(r)).error().display(), R"(Server error: 404 Not Found - {"error":"injected 404"})");
  auto missing = publication();
  missing.changes.path_writes.push_back(NativePublishSource{"m", NativeLocalContent{(dir_ / "absent").string()}});
  // The head would succeed but answers late, so the missing local file is the first failure and
  // has to be the one reported.
  storage(R"({"delay_ms":{"fs_head":500}})");
  auto out = publish(std::move(missing));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().display().starts_with("Client error: opening native publication source ")) << out.error().display();
}

}  // namespace
