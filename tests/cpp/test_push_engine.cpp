// The push engine end to end against the fake's storage world, which checks
// what it receives with its own computations (frame digests, whole-file
// offsets, batch limits and blob ids, zstd pack frames at their offsets) and
// counts each route's requests in flight.
#include <gtest/gtest.h>
#include <sched.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "artifact_storage/git_operations.h"
#include "artifact_storage/ingest/push_engine.h"
#include "fake_platform.h"
#include "storage_world_test.h"
#include "foundation/codec/base64.h"
#include "foundation/json/reader.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

PushFile bytes_file(std::string path, std::string content, std::optional<std::uint32_t> mode = 0100644) {
  return PushFile{std::move(path), PushSourceBytes{std::make_shared<const std::string>(std::move(content))}, mode,
                  false};
}

class PushEngineTest : public cloud::testing::StorageWorldTest {
 protected:
  PushEngineTest() : StorageWorldTest("push-engine-") {}

  static std::uint64_t num(const json::Value& v, std::string_view a, std::string_view b = {}) {
    const json::Value* x = v.find(a);
    if (x && !b.empty()) x = x->find(b);
    return x && x->type() == json::Value::Type::U64 ? x->as_u64() : ~0ull;
  }
  void expect_no_violations() {
    auto s = state();
    const json::Value* v = s.find("violations");
    ASSERT_TRUE(v);
    for (const auto& e : v->as_array()) ADD_FAILURE() << "storage world: " << e.as_string();
  }

  RepoTarget target() {
    ArtifactStorageClient client;
    client.base_url = fake_.base_url();
    return RepoTarget{client, "proj", "repo", "q", cloud::text::SecretText("tok")};
  }

  std::string write_file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  Result<PushOutcome> push(std::vector<PushFile> files, PushOptions options = {},
                           std::optional<WorkspaceCheckpointOptions> cp = std::nullopt) {
    if (options.branch.empty()) options.branch = "main";
    if (options.message.empty()) options.message = "push";
    auto r = rt::block_on(push_workspace(target(), std::move(files), std::move(options), std::move(cp)));
    if (!r) return std::unexpected(ClientError::client("task: " + r.error().text));
    return std::move(*r);
  }

  // The last commit's tree as the world rebuilt it: path -> blob id.
  std::map<std::string, std::string> committed_tree() {
    std::map<std::string, std::string> out;
    auto s = state();
    const auto& commits = s.find("commits")->as_array();
    if (commits.empty()) return out;
    for (const auto& [path, item] : commits.back().find("files")->as_object())
      out[path] = item.find("blob")->is_string() ? item.find("blob")->as_string() : "";
    return out;
  }
};

// A tree of mixed sizes: small files go in batches, larger ones whole or as
// loose chunks.
std::vector<PushFile> mixed_tree(PushEngineTest* t, unsigned seed) {
  (void)t;
  std::vector<PushFile> files;
  for (int i = 0; i < 7; ++i) files.push_back(bytes_file("small/" + std::to_string(i), bytes_of(100 + 150 * i, seed + i)));
  files.push_back(bytes_file("empty", ""));
  for (int i = 0; i < 3; ++i) files.push_back(bytes_file("big/" + std::to_string(i), bytes_of(40000 + 1000 * i, seed + 50 + i)));
  return files;
}

constexpr const char* kBatchSession =
    R"({"session":{"small_file_max_bytes":2048,"max_batch_files":3}})";

TEST_F(PushEngineTest, AllMissingThenAllPresent) {
  storage(kBatchSession);
  PushOptions o;
  o.upload_budget = 16 * 1024;
  auto first = push(mixed_tree(this, 1), o);
  ASSERT_TRUE(first) << first.error().display();
  expect_no_violations();
  auto tree = committed_tree();
  ASSERT_EQ(tree.size(), first->file_blob_oids.size());
  for (const auto& [path, oid] : first->file_blob_oids) EXPECT_EQ(tree[path], oid) << path;
  EXPECT_EQ(first->files, 11u);
  EXPECT_EQ(first->bytes_uploaded, first->bytes_total);
  EXPECT_EQ(first->commit.size(), 40u);
  EXPECT_TRUE(first->created);

  // Everything is there now: only the small files go again (they are always
  // sent whole), and no chunk body, pack or staging request is made.
  auto before = state();
  auto second = push(mixed_tree(this, 1), o);
  ASSERT_TRUE(second) << second.error().display();
  expect_no_violations();
  auto after = state();
  for (const char* route : {"chunks", "chunks_file", "staging", "pack_put", "staged"})
    EXPECT_EQ(num(after, "counts", route), num(before, "counts", route)) << route;
  std::uint64_t small_bytes = 0;
  for (int i = 0; i < 7; ++i) small_bytes += 100 + 150 * i;
  EXPECT_EQ(second->bytes_uploaded, small_bytes);
  EXPECT_EQ(committed_tree(), tree);
}

TEST_F(PushEngineTest, SomeMissingTravelAsZstdPacks) {
  PushOptions o;
  o.upload_budget = 8 * 1024;
  std::string base = bytes_of(200000, 7);
  ASSERT_TRUE(push({bytes_file("f", base)}, o));
  // A changed stretch in the middle: only its chunks are missing, so the
  // file is not sent whole, and they go through staging.
  std::string changed = base;
  for (std::size_t i = 100000; i < 104000; ++i) changed[i] = static_cast<char>(changed[i] ^ 0x5a);
  auto before = state();
  // h1 and h2 hold the changed stretch too: its chunks travel once (the
  // world flags a chunk sent loose twice).
  auto r = push({bytes_file("f", changed), bytes_file("g", changed.substr(0, 90000)),
                 bytes_file("h1", changed.substr(60000)), bytes_file("h2", changed.substr(70000))},
                o);
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  auto after = state();
  EXPECT_GT(num(after, "counts", "staged"), num(before, "counts", "staged"));
  EXPECT_EQ(num(after, "counts", "chunks_file"), num(before, "counts", "chunks_file"));
  EXPECT_GT(r->bytes_uploaded, 0u);
  EXPECT_LT(r->bytes_uploaded, 40000u);
  auto tree = committed_tree();
  EXPECT_EQ(tree["f"], r->file_blob_oids[0].second);
  EXPECT_EQ(tree["g"], r->file_blob_oids[1].second);
}

TEST_F(PushEngineTest, StagingProbeRefusedSendsChunkBodies) {
  for (int status : {404, 405}) {
    fake_.reset();
    storage(R"({"enabled":true,"delay_ms":{"chunks":150}})");
    fake_.script(R"({"method":"POST","path":"/project/proj/repos/repo/ingest/sessions/sess-1/staging","responses":[{"status":)" +
                 std::to_string(status) + "}]}");
    PushOptions o;
    o.upload_budget = 4096;
    std::string base = bytes_of(60000, 9);
    ASSERT_TRUE(push({bytes_file("f", base)}, o));
    fake_.script(R"({"method":"POST","path":"/project/proj/repos/repo/ingest/sessions/sess-2/staging","responses":[{"status":)" +
                 std::to_string(status) + "}]}");
    std::string changed = base;
    for (std::size_t i = 0; i < changed.size(); i += 6000) changed[i] ^= 1;
    auto before = state();
    const std::size_t since = json::read<json::Value>(fake_.requests_json())->as_array().size();
    auto r = push({bytes_file("f", changed)}, o);
    ASSERT_TRUE(r) << status << ": " << r.error().display();
    expect_no_violations();
    auto after = state();
    EXPECT_GT(num(after, "counts", "chunks"), num(before, "counts", "chunks")) << status;
    EXPECT_EQ(num(after, "counts", "staged"), 0u) << status;
    EXPECT_EQ(num(after, "max_in_flight", "chunks"), 3u) << status;
    // Loose chunk bodies name no file.
    auto recorded = json::read<json::Value>(fake_.requests_json(since));
    for (const auto& q : recorded->as_array())
      if (q.find("target")->as_string().find("/chunks") != std::string::npos) {
        EXPECT_EQ(q.find("target")->as_string().find('?'), std::string::npos);
      }
    EXPECT_EQ(committed_tree()["f"], r->file_blob_oids[0].second);
  }
}

TEST_F(PushEngineTest, ResumeChunksOnlyTheRest) {
  std::string head = bytes_of(30000, 11);
  std::string path = write_file("r", head);
  PushOptions o;
  o.return_chunk_lists = true;
  auto first = push({PushFile{"r", PushSourceFile{path}, 0100644, false}}, o);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->file_chunks.size(), 1u);
  std::vector<ChunkRecord> known = first->file_chunks[0].second;
  std::string tail = bytes_of(9000, 12);
  write_file("r", head + tail);
  auto r = push({PushFile{"r", PushSourceResume{path, known}, 0100644, false}}, o);
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  EXPECT_EQ(r->file_blob_oids[0].second, "");
  ASSERT_EQ(r->file_chunks.size(), 1u);
  const auto& chunks = r->file_chunks[0].second;
  ASSERT_GT(chunks.size(), known.size());
  EXPECT_TRUE(std::equal(known.begin(), known.end(), chunks.begin()));
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.length;
  EXPECT_EQ(total, head.size() + tail.size());
  EXPECT_LE(r->bytes_uploaded, tail.size() + 4096);
  // The world rebuilt the file from its chunks: the blob of the whole content.
  auto whole = push({bytes_file("w", head + tail)}, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(committed_tree()["w"], whole->file_blob_oids[0].second);
}

TEST_F(PushEngineTest, ExhaustedRetryWaitsGrowAndEnd) {
  storage(R"({"faults":[{"route":"missing","statuses":[500,500,500,500]}]})");
  auto started = std::chrono::steady_clock::now();
  auto r = push({bytes_file("a", bytes_of(5000, 1))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().server_status(), 500);
  (void)started;
  auto recorded = json::read<json::Value>(fake_.requests_json());
  ASSERT_TRUE(recorded);
  std::vector<double> at;
  for (const auto& q : recorded->as_array())
    if (q.find("target")->as_string().ends_with("/missing")) at.push_back(q.find("t")->as_f64());
  ASSERT_EQ(at.size(), 4u);  // three retries, no fifth attempt
  const double base[] = {0.25, 1.0, 4.0};
  for (int i = 0; i < 3; ++i) {
    const double gap = at[i + 1] - at[i];
    EXPECT_GE(gap, base[i] - 0.01) << i;
    EXPECT_LE(gap, base[i] + 0.255 + 0.25) << i;
  }
  // No commit was attempted.
  EXPECT_EQ(num(state(), "counts", "commit"), 0u);
}

TEST_F(PushEngineTest, TransientFailuresAreRetriedPerRequest) {
  storage(R"({"faults":[{"route":"session","statuses":[503]},{"route":"staging","statuses":[429]},)"
          R"({"route":"commit","statuses":[502,500]}]})");
  PushOptions o;
  o.idempotency_key = "key-1";
  auto r = push({bytes_file("a", bytes_of(20000, 3))}, o);
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  auto recorded = json::read<json::Value>(fake_.requests_json());
  std::vector<std::string> keys;
  for (const auto& q : recorded->as_array())
    if (q.find("target")->as_string().ends_with("/commits"))
      for (const auto& h : q.find("headers")->as_array())
        if (h.as_array()[0].as_string() == "idempotency-key") keys.push_back(h.as_array()[1].as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"key-1", "key-1", "key-1"}));
}

TEST_F(PushEngineTest, QueuedCommitIsPolledUntilCommitted) {
  storage(R"({"commit":"async","jobs":[{"state":"running","phase":"writing","generation":1,"read_back":{"done":1,"total":3}},)"
          R"({"state":"running","generation":2},{"state":"committed"}]})");
  std::vector<std::string> seen;
  PushOptions o;
  o.on_progress = std::make_shared<const std::function<void(const PushProgress&)>>([&](const PushProgress& p) {
    if (auto* q = std::get_if<push_progress::CommitQueued>(&p)) seen.push_back("queued " + q->job_id);
    if (auto* c = std::get_if<push_progress::CommitProgress>(&p))
      seen.push_back(c->text + " " + std::to_string(c->done) + "/" + std::to_string(c->total));
    if (std::holds_alternative<push_progress::Committed>(p)) seen.push_back("committed");
  });
  auto r = push({bytes_file("a", "hello")}, o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seen, (std::vector<std::string>{"queued job-1", "writing 1/3", "running 0/0", "committed"}));
  auto s = state();
  const auto& polls = s.find("job_polls")->as_array();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].find("query")->as_string(), "wait_generation=1&timeout_ms=25000");
  EXPECT_EQ(polls[2].find("query")->as_string(), "wait_generation=2&timeout_ms=25000");
  // Generation 1 is no progress over the queued answer's 1: a 500 ms wait;
  // generation 2 is progress: 1 s.
  const double g1 = polls[1].find("t")->as_f64() - polls[0].find("t")->as_f64();
  const double g2 = polls[2].find("t")->as_f64() - polls[1].find("t")->as_f64();
  EXPECT_GE(g1, 0.49);
  EXPECT_LT(g1, 0.9);
  EXPECT_GE(g2, 0.99);
  EXPECT_LT(g2, 1.5);
}

TEST_F(PushEngineTest, QueuedCommitThatFails) {
  storage(R"({"commit":"async","jobs":[{"state":"failed","error":{"kind":"conflict","message":"stale base","retryable":true}}]})");
  auto r = push({bytes_file("a", "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Client error: commit job failed (conflict): stale base (safe to retry: uploaded chunks are deduplicated)");
}

TEST_F(PushEngineTest, CheckpointInsteadOfCommit) {
  WorkspaceCheckpointOptions cp;
  cp.workspace_id = std::string(40, 'a');
  cp.checkpoint_id = "cp-1";
  cp.generation = 3;
  cp.mounted_on = "";
  PushOptions o;
  o.base = std::string(40, 'B');
  std::vector<std::string> kinds;
  o.on_progress = std::make_shared<const std::function<void(const PushProgress&)>>(
      [&](const PushProgress& p) { kinds.push_back(std::to_string(p.index())); });
  auto r = push({bytes_file("a", bytes_of(3000, 5)), PushFile{"gone", PushSourceBytes{}, std::nullopt, true}}, o, cp);
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  ASSERT_TRUE(r->checkpoint);
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->commit, r->checkpoint->snapshot_tip);
  EXPECT_EQ(r->ref_name, "refs/workspaces/" + cp.workspace_id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "4"), 0);  // no Committing
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "7"), 0);  // no Committed
  auto s = state();
  const auto& c = s.find("checkpoints")->as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& k : c.find("keys")->as_array()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"format_ver", "generation", "checkpoint_id", "base", "mounted_on",
                                            "session_id", "files"}));
  EXPECT_EQ(c.find("workspace")->as_string(), cp.workspace_id);
  EXPECT_EQ(num(s, "counts", "commit"), 0u);
}

TEST_F(PushEngineTest, ConcurrencyLimitsPerRoute) {
  // Held answers make overlapping requests visible to the world's counters.
  storage(R"({"session":{"small_file_max_bytes":2048,"max_batch_files":2},)"
          R"("delay_ms":{"files":150,"chunks_file":150,"pack_put":150}})");
  std::vector<PushFile> files;
  for (int i = 0; i < 20; ++i) files.push_back(bytes_file("s" + std::to_string(i), bytes_of(500, 100 + i)));
  for (int i = 0; i < 8; ++i) files.push_back(bytes_file("w" + std::to_string(i), bytes_of(9000, 200 + i)));
  PushOptions o;
  o.upload_budget = 4096;
  auto r = push(std::move(files), o);
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  auto s = state();
  EXPECT_EQ(num(s, "max_in_flight", "files"), 4u);
  EXPECT_EQ(num(s, "max_in_flight", "chunks_file"), 4u);
  const auto& batches = s.find("batches")->as_array();
  EXPECT_EQ(batches.size(), 10u);
  for (const auto& b : batches) EXPECT_EQ(b.as_u64(), 2u);

  // Loose chunks: packs through staging, at most three at once.
  std::string base = bytes_of(120000, 42);
  PushOptions small_packs;
  small_packs.upload_budget = 2048;
  ASSERT_TRUE(push({bytes_file("p", base)}, small_packs));
  std::string changed = base;
  for (std::size_t i = 0; i < changed.size(); i += 12000) changed[i] ^= 1;
  ASSERT_TRUE(push({bytes_file("p", changed)}, small_packs));
  expect_no_violations();
  s = state();
  EXPECT_GE(num(s, "counts", "pack_put"), 4u);
  EXPECT_EQ(num(s, "max_in_flight", "pack_put"), 3u);
}

TEST_F(PushEngineTest, ContentChangedAfterHashingIsNotSent) {
  std::string content = bytes_of(30000, 77);
  std::string path = write_file("m", content);
  PushOptions o;
  o.on_hashed = std::make_shared<const std::function<void(const std::vector<HashedFileSummary>&)>>(
      [&](const std::vector<HashedFileSummary>&) {
        std::string other = content;
        other[20000] ^= 1;
        write_file("m", other);
      });
  auto r = push({PushFile{"m", PushSourceFile{path}, 0100644, false}}, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("modified mid-push"), std::string::npos) << r.error().display();
  EXPECT_EQ(num(state(), "counts", "commit"), 0u);
  expect_no_violations();
}

// The file is pushed, then pushed again while a program rewrites it in
// place: B is A with new first and last quarters, and the read is half way,
// in the middle both share, when the rewrite comes. The service holds A's
// head from the first push, so only B's tail would travel, and the commit
// would name a file that never existed.
TEST_F(PushEngineTest, AFileRewrittenInPlaceWhileHashedFailsThePush) {
  struct Case {
    const char* mode;
    std::size_t size;
    std::string_view session;
    bool resume;  // through the engine: a worktree push never resumes
  } cases[] = {
      {"streaming", 64 << 10, "", false},
      {"whole file", 3000, R"({"session":{"small_file_max_bytes":4096}})", false},
      {"resume", 64 << 10, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_.reset();
    storage(R"({"enabled":true})");
    if (!c.session.empty()) storage(c.session);
    const std::string a = bytes_of(c.size, 21);
    std::string b = a;
    const std::size_t quarter = c.size / 4;
    b.replace(0, quarter, bytes_of(quarter, 22));
    b.replace(c.size - quarter, quarter, bytes_of(quarter, 23));
    std::filesystem::create_directories(dir_ / "tree");
    const std::string path = write_file("tree/f", a);
    const auto client = minting_client();
    std::vector<ChunkRecord> known;
    auto push_it = [&](bool again) -> Result<std::string> {
      if (!c.resume) {
        auto r = rt::block_on(git_push_worktree_json(client, "proj", "repo", (dir_ / "tree").string(), "main",
                                                     "m", std::nullopt));
        if (!r) return std::unexpected(ClientError::client("task: " + r.error().text));
        return std::move(*r);
      }
      // Resumed after the chunks of A's first eighth.
      PushOptions o;
      o.return_chunk_lists = true;
      PushSource source = PushSourceFile{path};
      if (again) source = PushSourceResume{path, known};
      auto r = push({PushFile{"f", std::move(source), 0100644, false}}, o);
      if (!r) return std::unexpected(r.error());
      std::uint64_t covered = 0;
      for (const auto& chunk : r->file_chunks.at(0).second) {
        if (again || covered >= quarter / 2) break;
        known.push_back(chunk);
        covered += chunk.length;
      }
      return std::string("pushed");
    };
    auto first = push_it(false);
    ASSERT_TRUE(first) << first.error().display();
    {
      cloud::testing::RewriteWhileHashed rewrite(path, b, c.size / 2);
      auto again = push_it(true);
      EXPECT_EQ(rewrite.outcome(), "rewritten");
      EXPECT_EQ(again ? "pushed as " + committed_tree()["f"] : again.error().display(),
                "Client error: local file \"" + path + "\" changed while hashing (it had " +
                    std::to_string(c.size) + " bytes when opened)");
    }
    EXPECT_EQ(num(state(), "counts", "commit"), 1u);
    expect_no_violations();
  }
}

TEST_F(PushEngineTest, BatchAnswerWithOtherBlobIdFails) {
  storage(R"({"session":{"small_file_max_bytes":2048,"max_batch_files":4},"batch_oid_upper":true})");
  auto r = push({bytes_file("s", "small content")});
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("but the client" + std::string(38, ' ') + "computed"), std::string::npos) << text;
  EXPECT_NE(text.find("was the file modified mid-push?"), std::string::npos);
}

TEST_F(PushEngineTest, InputsRefusedBeforeAnyRequest) {
  WorkspaceCheckpointOptions cp;
  cp.workspace_id = std::string(39, 'a') + "A";
  cp.checkpoint_id = "c";
  cp.generation = 1;
  PushOptions base_ok;
  base_ok.base = std::string(40, 'a');
  PushOptions snap = base_ok;
  snap.workspace_snapshot = "w";
  PushOptions prefix;
  prefix.path_prefix = "/a";
  WorkspaceCheckpointOptions gen0 = cp;
  gen0.workspace_id = std::string(40, 'a');
  gen0.generation = 0;
  gen0.checkpoint_id = "";
  struct {
    PushOptions options;
    std::optional<WorkspaceCheckpointOptions> cp;
    std::vector<PushFile> files;
    std::string message;
  } cases[] = {
      {snap, cp, {}, "workspace_snapshot and workspace_checkpoint are mutually exclusive"},
      {base_ok, cp, {}, "workspace checkpoint id must be a 40-character lowercase hex id, got \"" + cp.workspace_id + "\""},
      {base_ok, gen0, {}, "workspace checkpoint generation must be greater than zero"},
      {PushOptions{}, [&] { auto c = gen0; c.generation = 1; c.checkpoint_id = "x"; return c; }(), {},
       "workspace checkpoint requires a 40-hex base commit"},
      {prefix, std::nullopt, {bytes_file("c.txt", "x")}, "path prefix must be a canonical repository-relative path, got \"/a\""},
  };
  for (auto& c : cases) {
    auto r = push(c.files, c.options, c.cp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Client error: " + c.message);
  }
  EXPECT_EQ(num(state(), "sessions"), 0u);
}

TEST_F(PushEngineTest, KnownOidsNeedTheFeature) {
  storage(R"({"session":{"features":["batch_files"]}})");
  auto r = push({PushFile{"k", PushSourceKnownOid{std::string(40, 'A')}, 0100644, false}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("`oid_files` capability missing"), std::string::npos);
  EXPECT_EQ(num(state(), "counts", "missing"), 0u);
  auto bad = push({PushFile{"k", PushSourceKnownOid{std::string(39, 'a')}, 0100644, false}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Client error: known oid for \"k\" is not a 40-hex git oid: \"" + std::string(39, 'a') + "\"");
}

// A process held to fewer processors (taskset, a container's cpuset) hashes
// with that many jobs, never more than eight.
TEST(PushHashingJobs, FollowTheProcessorsOfTheProcess) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  for (std::size_t n = 1; n <= cpus.size(); ++n) {
    cpu_set_t few;
    CPU_ZERO(&few);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &few);
    ASSERT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
    EXPECT_EQ(push_hashing_jobs(), n);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(push_hashing_jobs(), std::min<std::size_t>(CPU_COUNT(&saved), kMaxHashJobs));
}

// Hashing results are taken in file order, failures included: an earlier
// file that cannot be read ends the push, not a later bad known oid that is
// refused sooner.
TEST_F(PushEngineTest, HashingFailuresTakenInFileOrder) {
  const std::string real = write_file("real", bytes_of(5000, 3));
  const auto link = dir_ / "link";
  std::filesystem::create_symlink(real, link);
  auto r = push({PushFile{"l", PushSourceFile{link.string()}, 0100644, false},
                 PushFile{"k", PushSourceKnownOid{std::string(39, 'a')}, 0100644, false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::Io) << r.error().display();
  EXPECT_EQ(num(state(), "counts", "missing"), 0u);
}

TEST_F(PushEngineTest, MissingQueriesInSessionSizedBatches) {
  storage(R"({"session":{"max_hashes_per_query":0}})");
  auto one = push({bytes_file("a", bytes_of(5000, 31))});
  ASSERT_TRUE(one) << one.error().display();
  auto s = state();
  EXPECT_GE(num(s, "counts", "missing"), 2u);
  expect_no_violations();  // each query at most one digest, sorted, none asked twice

  fake_.reset();
  storage(R"({"enabled":true,"session":{"max_hashes_per_query":3}})");
  std::uint64_t chunks = 0;
  auto r = push({bytes_file("a", bytes_of(20000, 32))});
  ASSERT_TRUE(r);
  for (const auto& [path, oid] : r->file_blob_oids) (void)path, (void)oid;
  chunks = r->chunks_total;
  EXPECT_EQ(num(state(), "counts", "missing"), (chunks + 2) / 3);
  expect_no_violations();
}

TEST_F(PushEngineTest, BadDigestsFromTheService) {
  struct {
    std::string missing;
    std::string message;
  } cases[] = {
      {"abc", "bad hash from server: Odd number of digits"},
      {std::string(62, 'a'), "bad hash from server: Invalid string length"},
      {"aaaaag" + std::string(58, 'a'), "bad hash from server: Invalid character 'g' at position 5"},
      // The character is shown as a character literal: a single quote is
      // escaped, a double quote is not, and a byte of a multi-byte character
      // stands for the code point of its value.
      {"aaaaa'" + std::string(58, 'a'), "bad hash from server: Invalid character '\\'' at position 5"},
      {"aaaaa\\\"" + std::string(58, 'a'), "bad hash from server: Invalid character '\"' at position 5"},
      {"aaaaa\xc3\xa9" + std::string(57, 'a'), "bad hash from server: Invalid character '\xc3\x83' at position 5"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    storage(R"({"enabled":true})");
    fake_.script(R"({"method":"POST","path":"/project/proj/repos/repo/ingest/sessions/sess-1/missing","responses":[{"json":{"missing":[")" +
                 c.missing + R"("]}}]})");
    auto r = push({bytes_file("a", "hello")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Client error: " + c.message);
  }
  fake_.reset();
  storage(R"({"enabled":true,"session":{"omit":["max_chunk_bytes"]}})");
  auto r = push({bytes_file("a", "hello")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Client error: bad response body: error decoding response body");
  fake_.reset();
  storage(R"({"enabled":true,"session":{"omit":["features","small_file_max_bytes","max_batch_files"]}})");
  EXPECT_TRUE(push({bytes_file("a", "hello")}));
  storage(R"({"session":{"omit":[],"cdc_max_bytes":4294967296}})");
  auto wide = push({bytes_file("a", "hello")});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().display(), "Client error: ingest session chunk size 4294967296 does not fit in 32 bits");
}

TEST_F(PushEngineTest, EntriesOfEveryKind) {
  const std::string known = "known object content";
  std::string known_b64 = cloud::codec::base64_encode(known);
  storage(R"({"session":{"small_file_max_bytes":1024,"max_batch_files":8},"objects":[")" + known_b64 + R"("]})");
  std::string known_oid;
  {
    auto probe = push({bytes_file("probe", known)});
    ASSERT_TRUE(probe);
    known_oid = probe->file_blob_oids[0].second;
  }
  std::string upper = known_oid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  PushOptions o;
  o.path_prefix = "a/b";
  auto r = push({bytes_file("c.txt", "tiny", 0100755), bytes_file("empty", ""),
                 PushFile{"gone", PushSourceBytes{}, std::nullopt, true},
                 PushFile{"k", PushSourceKnownOid{upper}, 0100644, false},
                 bytes_file("big", bytes_of(3000, 61))},
                o);
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  auto s = state();
  const auto& raw = s.find("commits")->as_array().back().find("raw_files")->as_array();
  ASSERT_EQ(raw.size(), 5u);
  auto keys = [](const json::Value& e) {
    std::string out;
    for (const auto& [k, v] : e.as_object()) out += k + ",";
    return out;
  };
  EXPECT_EQ(raw[0].find("path")->as_string(), "a/b/c.txt");
  EXPECT_EQ(keys(raw[0]), "path,file_token,oid,mode,");  // named by its token alone
  EXPECT_EQ(raw[0].find("mode")->as_string(), "100755");
  EXPECT_EQ(keys(raw[1]), "path,content,mode,");
  EXPECT_EQ(raw[1].find("content")->as_string(), "");
  EXPECT_EQ(keys(raw[2]), "path,delete,");
  EXPECT_EQ(keys(raw[3]), "path,oid,mode,");
  EXPECT_EQ(raw[3].find("oid")->as_string(), known_oid);
  EXPECT_EQ(keys(raw[4]), "path,chunks,file_token,mode,");
  auto tree = committed_tree();
  EXPECT_EQ(tree["a/b/k"], known_oid);
  EXPECT_EQ(tree["a/b/c.txt"], r->file_blob_oids[0].second);
  EXPECT_EQ(r->file_blob_oids[2].second, "");

  // Without token commits a batched file also lists its chunks.
  storage(R"({"session":{"features":["oid_files","batch_files"]}})");
  ASSERT_TRUE(push({bytes_file("t", "tiny2")}));
  auto s2 = state();
  const auto& raw2 = s2.find("commits")->as_array().back().find("raw_files")->as_array();
  EXPECT_EQ(keys(raw2[0]), "path,chunks,file_token,mode,");
}

TEST_F(PushEngineTest, WorkspaceSnapshotPostsWithoutBranch) {
  PushOptions o;
  o.workspace_snapshot = "ws/1";
  o.base = std::string(40, 'c');
  o.expect_oid = std::string(40, 'd');
  auto r = push({bytes_file("a", "x")}, o);
  ASSERT_TRUE(r) << r.error().display();
  auto s = state();
  EXPECT_EQ(num(s, "counts", "snapshot"), 1u);
  const auto& c = s.find("commits")->as_array().back();
  std::vector<std::string> keys;
  for (const auto& k : c.find("keys")->as_array()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "session_id", "files", "base", "expect_oid"}));
  auto recorded = json::read<json::Value>(fake_.requests_json());
  bool seen = false;
  for (const auto& q : recorded->as_array())
    if (q.find("target")->as_string() == "/project/proj/repos/repo/workspaces/ws%2F1/snapshots") seen = true;
  EXPECT_TRUE(seen);
  // Two pushes without a key carry different ones.
  ASSERT_TRUE(push({bytes_file("a", "x")}));
  ASSERT_TRUE(push({bytes_file("a", "y")}));
  auto s3 = state();
  const auto& commits = s3.find("commits")->as_array();
  EXPECT_NE(commits[commits.size() - 1].find("idempotency_key")->as_string(),
            commits[commits.size() - 2].find("idempotency_key")->as_string());
}

TEST_F(PushEngineTest, BatchesCloseAtSixteenMebibytes) {
  // Three small files of 6 MiB: the third would take the body past 16 MiB
  // and starts a second batch; a file over 16 MiB still goes, in a batch of
  // its own.
  storage(R"({"session":{"small_file_max_bytes":20000000,"max_batch_files":10,"cdc_avg_bytes":1048576,)"
          R"("cdc_max_bytes":4194304,"cdc_min_bytes":262144}})");
  std::vector<PushFile> files;
  for (int i = 0; i < 3; ++i) files.push_back(bytes_file("six" + std::to_string(i), bytes_of(6 << 20, 300 + i)));
  files.push_back(bytes_file("seventeen", bytes_of(17 << 20, 400)));
  auto r = push(std::move(files));
  ASSERT_TRUE(r) << r.error().display();
  expect_no_violations();
  auto s = state();
  std::vector<std::uint64_t> batches;
  for (const auto& b : s.find("batches")->as_array()) batches.push_back(b.as_u64());
  std::sort(batches.begin(), batches.end());  // they arrive concurrently
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{1, 1, 2}));
  auto tree = committed_tree();
  for (const auto& [path, oid] : r->file_blob_oids) EXPECT_EQ(tree[path], oid) << path;
}

}  // namespace
