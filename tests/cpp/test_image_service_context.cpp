// The Image Service build context: where the Dockerfile is referenced or
// injected, the uncompressed archive's order, metadata, conflicts, size and
// digest, read back with GNU tar and Python's tarfile, and its upload, which
// sends only the bytes that were hashed.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "run_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "images/image_service/image_service_builds.h"
#include "images/image_service/image_service_context.h"

namespace {

namespace fs = std::filesystem;
using namespace cloud::sdk;

std::string run(const std::string& command) { return cloud::test_support::run_command(command); }

// Gives each test its own temporary directory with the context in ctx/ and the archive beside it.
// The archive must stay outside ctx/, or the walk would list it as a context file.
class ImageServiceContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/image-service-context-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ctx_ = base_ + "/ctx";
    fs::create_directories(ctx_);
    archive_ = base_ + "/out.tar";
    // Opened for reading as well as writing, because the upload test passes this same descriptor
    // on to be read back.
    fd_ = ::open(archive_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    fs::remove_all(base_);
  }
  void put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(ctx_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  DockerfilePlan plan(std::string text) {
    DockerfilePlan p;
    p.context_dir = ctx_;
    p.dockerfile_text = std::move(text);
    return p;
  }
  // The result is a snapshot: tests that change the tree afterwards rely on it still describing
  // the old one. A failed walk is recorded and yields an empty walk.
  BuildContextWalk walk() {
    auto w = walk_image_service_context(ctx_);
    EXPECT_TRUE(w.has_value());
    return w ? *w : BuildContextWalk{};
  }
  // Reads through the path and not through fd_, so the descriptor's offset is left alone.
  std::string file_bytes() {
    std::ifstream in(archive_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string base_, ctx_, archive_;
  int fd_ = -1;
};

TEST_F(ImageServiceContext, DockerfilePlacement) {
  const std::string text = "FROM alpine\n";
  // The first two files and the one outside the context hold the same text, so only the ignore
  // rule or the location can rule them out. The third is in the context but differs in text.
  put("docker/Dockerfile", text);
  put("skipped/Dockerfile", text);
  put("other/Dockerfile", "FROM busybox\n");
  put(".dockerignore", "skipped\n");
  std::ofstream(base_ + "/Outside") << text;
  struct Case {
    std::optional<std::string> path;
    std::string context_dir;
    std::string expected;
  };
  // A path is referenced only if it normalises to a file in the walk whose content equals the
  // plan's text; the second row shows "." and doubled slashes being removed. Everything else,
  // including no path, a missing context directory and a path that is a directory, is injected.
  const std::vector<Case> cases = {
      {ctx_ + "/docker/Dockerfile", ctx_, "docker/Dockerfile"},
      {ctx_ + "/./docker//Dockerfile", ctx_ + "/", "docker/Dockerfile"},
      // Kept out by .dockerignore: the build would not find it.
      {ctx_ + "/skipped/Dockerfile", ctx_, ".quillmarsh/Dockerfile"},
      // The plan's text came from elsewhere: the archived file is not it.
      {ctx_ + "/other/Dockerfile", ctx_, ".quillmarsh/Dockerfile"},
      {base_ + "/Outside", ctx_, ".quillmarsh/Dockerfile"},
      {std::nullopt, ctx_, ".quillmarsh/Dockerfile"},
      {ctx_ + "/docker/Dockerfile", base_ + "/missing", ".quillmarsh/Dockerfile"},
      {ctx_, ctx_, ".quillmarsh/Dockerfile"},
  };
  const BuildContextWalk w = walk();
  for (const Case& c : cases) {
    DockerfilePlan p = plan(text);
    p.context_dir = c.context_dir;
    DockerfilePlacement got = choose_dockerfile_placement(p, c.path, w);
    EXPECT_EQ(got.dockerfile_path, c.expected) << c.path.value_or("<none>");
    // The text is present exactly when the reserved path is chosen. A caller can therefore pass
    // injected_text straight to the archive writer, without comparing paths.
    EXPECT_EQ(got.injected_text.has_value(), c.expected == ".quillmarsh/Dockerfile");
    if (got.injected_text) {
      EXPECT_EQ(*got.injected_text, text);
    }
  }
}

TEST_F(ImageServiceContext, ArchiveOrderMetadataAndDigest) {
  put("app/main.py", "print(1)\n");
  // 0750 differs from the 0644 given to the injected Dockerfile, so a mode kept from disk can be
  // told from a default.
  fs::permissions(ctx_ + "/app/main.py", fs::perms(0750));
  // Each oddity has a purpose: the names are out of order and must come out sorted, "a.txt/" must
  // lose its slash, and 0100755 carries file type bits that must be cut down to 0755.
  std::vector<InMemoryContextFile> mem = {{"b.txt", "bee", 0100755}, {"a.txt/", "ay", 0644}};
  auto r = write_image_service_context_tar(walk(), std::string("FROM x\n"), mem, fd_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string bytes = file_bytes();
  EXPECT_EQ(r->size, bytes.size());
  const auto digest = cloud::crypto::sha256(bytes);
  EXPECT_EQ(r->sha256_hex, cloud::codec::hex_encode(std::string_view(
                               reinterpret_cast<const char*>(digest.data()), digest.size())));
  // The GNU form of the magic and version fields, at offset 257 of a tar header. The length is
  // given because the eighth byte is a NUL, which would otherwise end the string early.
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
  // Files from disk come first, then the injected Dockerfile, then the in-memory files by name. No
  // entry is written for the directory app itself.
  EXPECT_EQ(run("tar -tf " + archive_), "app/main.py\n.quillmarsh/Dockerfile\na.txt\nb.txt\n");
  // [1:] leaves out the file from disk, whose mode is checked separately at the end. The entries
  // made from memory must have uid 0 and mtime 0, so that equal input gives an equal digest.
  EXPECT_EQ(run("python3 -c \"import tarfile; t = tarfile.open('" + archive_ +
                "'); print([(m.name, oct(m.mode), m.uid, m.mtime, m.type) for m in t][1:]); "
                "print(t.extractfile('b.txt').read(), oct(t.getmember('app/main.py').mode))\""),
            "[('.quillmarsh/Dockerfile', '0o644', 0, 0, b'0'), ('a.txt', '0o644', 0, 0, b'0'), "
            "('b.txt', '0o755', 0, 0, b'0')]\nb'bee' 0o750\n");
}

// A file or a directory above it replaced by a link to the outside after
// the walk: the archive fails at that file and holds nothing from outside.
TEST_F(ImageServiceContext, LinkSwappedInAfterTheWalkIsNotFollowed) {
  const std::string secret = "OUTSIDE-SECRET-BYTES";
  fs::create_directories(base_ + "/outside/sub");
  std::ofstream(base_ + "/outside/sub/main.py") << secret;
  std::ofstream(base_ + "/outside/main.py") << secret;
  struct Case {
    std::string swapped;  // below the context: moved away, a link to `target` put there
    std::string target;
  };
  // A relative link is resolved from the directory that holds it, so each level down needs one
  // more "..". The rows swap the top directory, an inner directory and the file itself.
  const std::vector<Case> cases = {
      {"app", "../outside"},
      {"app/sub", "../../outside/sub"},
      {"app/sub/main.py", "../../../outside/sub/main.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    // The row before left a link in the tree. remove_all deletes the link and not what it points
    // to, so the outside files survive for the next row.
    fs::remove_all(ctx_);
    fs::remove_all(base_ + "/parked");
    put("app/sub/main.py", "inside");
    // The walk has to come before the swap; a walk taken afterwards would see the link and test
    // something else.
    const BuildContextWalk w = walk();
    ASSERT_EQ(w.entries.size(), 1u);
    fs::rename(ctx_ + "/" + c.swapped, base_ + "/parked");
    fs::create_symlink(c.target, ctx_ + "/" + c.swapped);
    auto r = write_image_service_context_tar(w, std::nullopt, {}, fd_);
    ASSERT_FALSE(r.has_value());
    // Error 40 is ELOOP on Linux, reported when a link is met where none may be followed. The text
    // is the same whether the link is the file or a directory above it.
    EXPECT_EQ(r.error().text(), "IO error: Too many levels of symbolic links (os error 40)");
    // The failed archive is searched too, since an error alone would not show that no outside
    // bytes had been written before it.
    EXPECT_EQ(file_bytes().find(secret), std::string::npos);
  }
}

TEST_F(ImageServiceContext, EmptyContextIsTwoZeroBlocks) {
  auto r = write_image_service_context_tar(BuildContextWalk{}, std::nullopt, {}, fd_);
  ASSERT_TRUE(r.has_value());
  // Two 512-byte zero blocks are the end marker of a tar. The archive stops there and is not
  // padded to a 10240-byte record as GNU tar does by default.
  EXPECT_EQ(r->size, 1024u);
  EXPECT_EQ(file_bytes(), std::string(1024, '\0'));
}

TEST_F(ImageServiceContext, Conflicts) {
  put(".quillmarsh/Dockerfile", "FROM mine\n");
  put("dup.txt", "x");
  struct Case {
    std::optional<std::string> injected;
    std::vector<InMemoryContextFile> mem;
    std::string error;  // empty: succeeds
  };
  // The walk holds .quillmarsh/Dockerfile in every row, which clashes only when a Dockerfile is
  // also injected. In-memory names are compared after normalising, so "n/a" and "n//a" collide and
  // the message shows the normalised form. Names with "." or ".." parts are refused and quoted as
  // given.
  const std::vector<Case> cases = {
      {std::string("FROM x"), {},
       "the build context already contains .quillmarsh/Dockerfile, which is reserved for the "
       "injected Dockerfile"},
      {std::nullopt, {}, ""},
      {std::nullopt, {{"dup.txt", "y", 0644}},
       "in-memory build context file 'dup.txt' conflicts with another context file"},
      {std::nullopt, {{"n/a", "1", 0644}, {"n//a", "2", 0644}},
       "in-memory build context file 'n/a' conflicts with another context file"},
      {std::nullopt, {{"ok", "1", 0644}, {"../up", "2", 0644}},
       "Build context path must be relative and cannot contain '.' or '..': ../up"},
      {std::nullopt, {{"./a", "1", 0644}},
       "Build context path must be relative and cannot contain '.' or '..': ./a"},
  };
  const BuildContextWalk w = walk();
  for (const Case& c : cases) {
    auto r = write_image_service_context_tar(w, c.injected, c.mem, fd_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // Directory files come in listing order.
      EXPECT_EQ(run("tar -tf " + archive_ + " | sort"), ".quillmarsh/Dockerfile\ndup.txt\n");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST_F(ImageServiceContext, FilesWithHolesAreSparseEntries) {
  // Data at the start and in the middle, a hole at the end; one file that is
  // all hole; and one with 30 stretches, more than the header and one
  // extension block hold.
  {
    int fd = ::open((ctx_ + "/holes.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Writing at 1 MiB leaves a hole after "head", and extending to 3 MiB leaves another after
    // "middle".
    ASSERT_EQ(::pwrite(fd, "middle", 6, 1 << 20), 6);
    ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
    ::close(fd);
    fd = ::open((ctx_ + "/empty.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ::close(fd);
    // A GNU sparse header has room for 4 stretches and an extension block for 21, so 30 need a
    // second extension block. The last byte sits at 29 MiB, which makes the size 29 * 1048576 + 1
    // = 30408705.
    fd = ::open((ctx_ + "/many.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 30; ++i)
      ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(i) << 20), 1);
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::stat((ctx_ + "/holes.bin").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. If the allocated
  // space covers the full size, no hole exists and the checks below would mean nothing.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size))
    GTEST_SKIP() << "this file system keeps no holes";

  auto r = write_image_service_context_tar(walk(), std::nullopt, {}, fd_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The three files have a combined length of about 33 MiB, so an archive under 1 MiB can't
  // contain their holes as zeros.
  EXPECT_LT(r->size, 1u << 20);  // the holes are not stored
  const std::string out = base_ + "/x";
  fs::create_directories(out);
  run("tar -xf " + archive_ + " -C " + out);
  for (const char* name : {"holes.bin", "empty.bin", "many.bin"}) {
    // cmp prints nothing when files match, so the echo turns a match into output that can be told
    // from a command that failed silently.
    EXPECT_EQ(run("cmp " + ctx_ + "/" + name + " " + out + "/" + name + " && echo same"), "same\n")
        << name;
  }
  // Sorted because files from disk come in listing order. The size tarfile gives for a sparse
  // entry is the expanded one, not the stored one.
  EXPECT_EQ(run("python3 -c \"import tarfile; t = tarfile.open('" + archive_ +
                "'); print(sorted((m.name, m.issparse(), m.size) for m in t))\""),
            "[('empty.bin', True, 1048576), ('holes.bin', True, 3145728), "
            "('many.bin', True, 30408705)]\n");
}

// The seal names the digest taken when the archive was written, so an
// archive that changed since then must not reach the service as if it were
// the sealed one.
TEST_F(ImageServiceContext, UploadSendsOnlyTheBytesThatWereHashed) {
  cloud::testing::FakePlatform fake;
  ASSERT_EQ(fake.control("POST", "images", R"({"enabled":true})").status, 200);
  put("big.bin", std::string(200000, 'b'));
  struct Case {
    const char* name;
    std::function<void(std::uint64_t size)> change;
    bool uploaded;
  };
  // Both changes come after hashing. The 200000 data bytes are padded by 192 and followed by 1024
  // zero bytes, so the data ends at size - 1216 and the X at size - 2000 replaces a 'b'. Cutting
  // 1024 bytes removes just the end marker and leaves the file data whole.
  const std::vector<Case> cases = {
      {"kept", [](std::uint64_t) {}, true},
      {"rewritten", [&](std::uint64_t size) { ASSERT_EQ(::pwrite(fd_, "X", 1, size - 2000), 1); },
       false},
      {"shortened", [&](std::uint64_t size) { ASSERT_EQ(::ftruncate(fd_, size - 1024), 0); },
       false},
  };
  for (const Case& c : cases) {
    // A new archive is written for each row, so damage done by one row is not what makes the next
    // one fail.
    auto archive = write_image_service_context_tar(walk(), std::nullopt, {}, fd_);
    ASSERT_TRUE(archive.has_value()) << archive.error().text();
    c.change(archive->size);
    auto up = cloud::rt::block_on(upload_image_service_context(
        fake.base_url() + "/__uploads__/" + c.name + "?X-Signature=s3cr3t", "PUT", fd_, *archive));
    // The outer result covers running the task and must hold in every row; whether the upload was
    // accepted is in the inner one.
    ASSERT_TRUE(up.has_value());
    if (c.uploaded) {
      EXPECT_TRUE(up->has_value()) << c.name << ": " << up->error().text();
    } else {
      ASSERT_FALSE(up->has_value()) << c.name;
      EXPECT_EQ(up->error().text(), "build context archive changed after it was hashed") << c.name;
    }
  }
  auto state = cloud::json::parse(fake.control("GET", "images", "").body);
  ASSERT_TRUE(state.has_value());
  const cloud::json::Value* uploads = state->find("uploads");
  ASSERT_NE(uploads, nullptr);
  // A client error alone would not prove that nothing arrived, so the fake is asked what it
  // stored: one upload, under the name "kept".
  ASSERT_EQ(uploads->as_object().size(), 1u) << cloud::json::to_string(*uploads);
  EXPECT_NE(uploads->find("kept"), nullptr);
}

}  // namespace
