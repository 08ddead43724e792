#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "artifact_storage/ingest/push_source.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"

using namespace cloud::sdk;
namespace fs = std::filesystem;

namespace {

std::string hex(const ChunkDigest& d) {
  return cloud::codec::hex_encode({reinterpret_cast<const char*>(d.data()), d.size()});
}

std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "push_source_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& bytes) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  fs::path path_;
};

PushSource file_source(const std::string& p) { return PushSourceFile{p}; }
PushSource bytes_source(std::string b) {
  return PushSourceBytes{std::make_shared<const std::string>(std::move(b))};
}

HashJob job(PushSource s, bool whole, std::uint64_t mn = 64, std::uint64_t av = 256,
            std::uint64_t mx = 1024) {
  HashJob j;
  j.path = "repo/path";
  j.source = std::move(s);
  j.mode = 0100644;
  j.min_size = mn;
  j.avg_size = av;
  j.max_size = mx;
  j.whole_file = whole;
  return j;
}

std::string error_text(const ClientError& e) { return e.display(); }

// The content covered by each chunk, checked against its digest.
void expect_chunks_cover(const HashedFile& h, const std::string& content) {
  std::size_t pos = 0;
  for (const auto& c : h.chunks) {
    ASSERT_LE(pos + c.length, content.size());
    EXPECT_EQ(c.digest, cloud::crypto::sha256(std::string_view(content).substr(pos, c.length)));
    pos += c.length;
  }
  EXPECT_EQ(pos, content.size());
}

}  // namespace

// Blob ids of regular files and of symbolic link targets, against the ids
// git itself records for the same tree.
TEST(PushHashing, BlobIdsAgreeWithGit) {
  if (run("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // for a link: its target text
    bool link;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"small.txt", "hello\n", false},
      {"binary.bin", std::string("\0\x01\xff\xfe\0\0blob 3\0", 13), false},
      {"big.bin", pseudo_random(300000, 3), false},
      {"link-rel", "small.txt", true},
      {"link-abs", "/etc/passwd", true},
      {"link-spaced", "dir with space/ü.txt", true},
  };
  for (const auto& c : cases) {
    if (c.link) {
      ASSERT_EQ(::symlink(c.content.c_str(), (dir.path() / c.name).c_str()), 0);
    } else {
      dir.write(c.name, c.content);
    }
  }
  // Regular files through `git hash-object`; a link's blob is what git
  // records for it in the index.
  std::map<std::string, std::string> git_ids;
  const std::string repo = "cd '" + dir.path().string() + "' && ";
  run(repo + "git init -q . && git add -A");
  std::istringstream index(run(repo + "git ls-files -s"));
  std::string mode, oid, stage, name;
  while (index >> mode >> oid >> stage >> name) {
    if (mode == "120000") git_ids[name] = oid;
  }
  for (const auto& c : cases) {
    if (c.link) continue;
    std::string id = run(repo + "git hash-object --no-filters '" + c.name + "'");
    if (!id.empty() && id.back() == '\n') id.pop_back();
    git_ids[c.name] = id;
  }
  ASSERT_EQ(git_ids.size(), cases.size());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "whole" : "streaming");
      // A link reaches the job as its target text; a file by its path.
      auto h = hash_and_chunk_source(job(
          c.link ? bytes_source(c.content) : file_source((dir.path() / c.name).string()), whole));
      ASSERT_TRUE(h.has_value()) << error_text(h.error());
      EXPECT_EQ(h->blob_id, git_ids[c.name]);
      EXPECT_EQ(h->chunked, !whole);
      EXPECT_EQ(h->path, "repo/path");
      EXPECT_EQ(h->mode, 0100644u);
      expect_chunks_cover(*h, c.content);
    }
  }
}

TEST(PushHashing, KnownValues) {
  for (const bool whole : {true, false}) {
    auto empty = hash_and_chunk_source(job(bytes_source(""), whole));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->blob_id, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_TRUE(empty->chunks.empty());

    auto abc = hash_and_chunk_source(job(bytes_source("abc"), whole, 1048576, 4194304, 16777216));
    ASSERT_TRUE(abc.has_value());
    EXPECT_EQ(abc->blob_id, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
    ASSERT_EQ(abc->chunks.size(), 1u);
    EXPECT_EQ(hex(abc->chunks[0].digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(abc->chunks[0].length, 3u);
  }
}

// A file read through the stream buffer and the same bytes cut in memory
// take different roads and must give one chunk list.
TEST(PushHashing, FileAndBytesGiveTheSameChunks) {
  TempDir dir;
  const std::string content = pseudo_random(5 * 1024 * 1024 + 17, 9);
  const auto p = dir.write("f", content);
  struct Sizes {
    std::uint64_t mn, av, mx;
  };
  for (const Sizes s : {Sizes{64, 256, 1024}, Sizes{16384, 65536, 262144},
                        Sizes{1048576, 4194304, 16777216}}) {
    SCOPED_TRACE(s.av);
    auto a = hash_and_chunk_source(job(file_source(p), false, s.mn, s.av, s.mx));
    auto b = hash_and_chunk_source(job(bytes_source(content), false, s.mn, s.av, s.mx));
    ASSERT_TRUE(a.has_value()) << error_text(a.error());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->chunks, b->chunks);
    EXPECT_EQ(a->blob_id, b->blob_id);
    if (content.size() > s.mx) {
      EXPECT_GE(a->chunks.size(), 2u);
    }
    expect_chunks_cover(*a, content);
  }
}

TEST(PushHashing, ResumeChunksOnlyTheRest) {
  TempDir dir;
  const std::string content = pseudo_random(1000, 4);
  const auto p = dir.write("f", content);
  auto full = hash_and_chunk_source(job(file_source(p), false));
  ASSERT_TRUE(full.has_value());

  auto resume = [&](std::vector<ChunkRecord> known) {
    return hash_and_chunk_source(job(PushSourceResume{p, std::move(known)}, false));
  };
  // Everything known: nothing new, no blob id.
  auto all = resume(full->chunks);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->chunks, full->chunks);
  EXPECT_EQ(all->blob_id, "");
  EXPECT_TRUE(all->chunked);

  // 600 bytes known: the new chunks are those of the last 400 bytes cut
  // afresh, whatever the known records say about their content.
  const ChunkRecord known{cloud::crypto::sha256("not the content"), 600};
  auto part = resume({known});
  ASSERT_TRUE(part.has_value()) << error_text(part.error());
  ASSERT_GE(part->chunks.size(), 2u);
  EXPECT_EQ(part->chunks[0], known);
  auto rest = hash_and_chunk_source(job(bytes_source(content.substr(600)), false));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::vector<ChunkRecord>(part->chunks.begin() + 1, part->chunks.end()), rest->chunks);

  // Known chunks past the end of the file leave nothing to cut.
  auto past = resume({ChunkRecord{known.digest, 5000}});
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->chunks.size(), 1u);
}

TEST(PushHashing, FailuresBeforeAnyRead) {
  struct Case {
    PushSource source;
    bool whole;
    std::uint64_t mn, av, mx;
    std::string message;
  };
  const std::string nowhere = "/nonexistent/dir/file";
  const Case cases[] = {
      // The bounds fail before the (missing) file is opened.
      {file_source(nowhere), false, 63, 256, 1024, "chunk sizes of the ingest session are out of range"},
      {file_source(nowhere), false, 64, 4194305, 16777216, "out of range"},
      {file_source(nowhere), false, 64, 256, 16777217, "out of range"},
      {PushSourceResume{nowhere, {}}, false, 64, 256, (std::uint64_t{1} << 32) + 1024, "out of range"},
      {PushSourceKnownOid{std::string(40, 'a')}, true, 64, 256, 1024,
       "source kind carries no full byte stream to hash"},
      {PushSourceKnownOid{std::string(40, 'a')}, false, 64, 256, 1024,
       "source kind carries no full byte stream to chunk"},
      {file_source(nowhere), true, 64, 256, 1024, "No such file or directory (os error 2)"},
      {file_source(nowhere), false, 64, 256, 1024, "No such file or directory (os error 2)"},
      {file_source(std::string("a\0b", 3)), true, 64, 256, 1024, "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto h = hash_and_chunk_source(job(c.source, c.whole, c.mn, c.av, c.mx));
    ASSERT_FALSE(h.has_value());
    EXPECT_NE(error_text(h.error()).find(c.message), std::string::npos) << error_text(h.error());
  }
  // Whole-file mode does not use the chunker and ignores its sizes.
  EXPECT_TRUE(hash_and_chunk_source(job(bytes_source("x"), true, 0, 0, 0)).has_value());
}

// Files are opened as they are at hashing time: a link swapped in is not
// followed, and only regular files are read (a FIFO would block).
TEST(PushHashing, OnlyRegularFilesAreOpened) {
  TempDir dir;
  const auto target = dir.write("target", "secret");
  const auto link = (dir.path() / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {link, fifo, dir.path().string()}) {
    SCOPED_TRACE(p);
    for (const bool whole : {true, false}) {
      auto h = hash_and_chunk_source(job(file_source(p), whole));
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().variant(), ErrorVariant::Io) << error_text(h.error());
    }
    EXPECT_FALSE(open_push_source(file_source(p)).has_value());
  }
}

// A file whose size is not what was read names no blob: /proc files say 0
// bytes and then give content.
TEST(PushHashing, AFileThatChangesWhileHashedFails) {
  for (const bool whole : {true, false}) {
    auto h = hash_and_chunk_source(job(file_source("/proc/self/status"), whole));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().variant(), ErrorVariant::Client);
    EXPECT_NE(error_text(h.error()).find("changed while hashing"), std::string::npos)
        << error_text(h.error());
  }
  auto r = hash_and_chunk_source(job(PushSourceResume{"/proc/self/status", {}}, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(error_text(r.error()).find("changed while hashing"), std::string::npos);
}

// /proc/self/mem is a regular file whose first page cannot be read: a read
// failure while chunking is a Client error naming the reader's failure.
TEST(PushHashing, AReadFailureFailsTheJob) {
  auto whole = hash_and_chunk_source(job(file_source("/proc/self/mem"), true));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(error_text(whole.error()), "Input/output error (os error 5)");
  auto streamed = hash_and_chunk_source(job(file_source("/proc/self/mem"), false));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(error_text(streamed.error()),
            "Client error: chunking failed: chunker error: Input/output error (os error 5)");
}

// A chunk length is 32 bits: a 4 GiB file cannot be one chunk. The file is
// sparse, so nothing is written or read.
TEST(PushHashing, WholeFileOfFourGibIsRefused) {
  TempDir dir;
  const auto p = dir.write("sparse", "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(std::uint64_t{1} << 32)), 0);
  auto h = hash_and_chunk_source(job(file_source(p), true));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().variant(), ErrorVariant::Client);
  EXPECT_NE(error_text(h.error()).find("4294967296 bytes is too large"), std::string::npos)
      << error_text(h.error());
}

TEST(PushSourceReading, MemoryCursor) {
  auto reader = open_push_source(bytes_source("0123456789"));
  ASSERT_TRUE(reader.has_value());
  char buf[4];
  ASSERT_TRUE(reader->read_exact(buf, 1).has_value());
  // From position 1, 2^64 - 1 more does not fit.
  auto over = skip_push_source(*reader, UINT64_MAX);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().variant(), ErrorVariant::Io);
  EXPECT_EQ(error_text(over.error()), "invalid seek to a negative or overflowing position");
  // The position was left where it was.
  ASSERT_TRUE(reader->read_exact(buf, 2).has_value());
  EXPECT_EQ(std::string(buf, 2), "12");
  ASSERT_TRUE(skip_push_source(*reader, 3).has_value());
  std::string out = "keep";
  ASSERT_TRUE(reader->read_exact_append(out, 4).has_value());
  EXPECT_EQ(out, "keep6789");
  // Past the end is allowed; a read there fails and leaves `out` alone.
  ASSERT_TRUE(skip_push_source(*reader, 100).has_value());
  auto r = reader->read_exact_append(out, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "failed to fill whole buffer");
  EXPECT_EQ(out, "keep6789");
}

TEST(PushSourceReading, FileReaderReadsAndSkipsInOrder) {
  TempDir dir;
  const auto p = dir.write("f", "abcdefghij");
  for (const PushSource& s : {file_source(p), PushSource(PushSourceResume{p, {ChunkRecord{{}, 4}}})}) {
    auto reader = open_push_source(s);
    ASSERT_TRUE(reader.has_value());
    std::string out;
    // The known chunks of a resumed file are read like the others.
    ASSERT_TRUE(reader->read_exact_append(out, 3).has_value());
    ASSERT_TRUE(skip_push_source(*reader, 4).has_value());
    ASSERT_TRUE(reader->read_exact_append(out, 3).has_value());
    EXPECT_EQ(out, "abchij");
    // The file ends before a recorded chunk does (it shrank since hashing).
    auto r = reader->read_exact_append(out, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), "failed to fill whole buffer");
  }
  auto known = open_push_source(PushSourceKnownOid{std::string(40, '0')});
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(error_text(known.error()), "Client error: known-oid sources carry no bytes to upload");
}

TEST(PushChecks, RepoRelativePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"", false},       {"/a", false},    {"a/", false},
      {"a//b", false},   {"a/./b", false}, {"../a", false},
      {"a/b/..", false}, {".", false},     {std::string("a\0b", 3), false},
      {"a", true},       {"a/b.txt", true}, {"a/.../b", true},
      {"dir with space/x", true}, {"back\\slash/ü", true}, {".hidden/..x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_repo_relative_path(c.path, "push path").has_value(), c.ok);
  }
  auto r = check_repo_relative_path(std::string("a\"\\\n\t\0/", 7), "path prefix");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()),
            "Client error: path prefix must be a canonical repository-relative path, got "
            "\"a\\\"\\\\\\n\\t\\0/\"");
}

TEST(PushChecks, CollectMissingChunkRecords) {
  auto d = [](int i) { return cloud::crypto::sha256(std::to_string(i)); };
  auto file = [&](std::vector<int> ids) {
    HashedFile h;
    for (int i : ids) h.chunks.push_back(ChunkRecord{d(i), 10});
    return h;
  };
  std::vector<HashedFile> files = {file({1, 2}), file({2, 3}), file({4}), file({5}), file({6}),
                                   file({7})};
  files[3].delete_ = true;
  files[4].known_oid = true;
  // The flags list is one shorter: the last file is not looked at.
  const bool whole[] = {false, false, true, false, false};
  const std::set<ChunkDigest> missing = {d(2), d(3), d(4), d(5), d(6), d(7), d(9)};
  EXPECT_EQ(collect_missing_chunk_records(files, whole, missing), (std::set<ChunkDigest>{d(2), d(3)}));
}
