// The local build-context archive: its progress and summary lines, the
// order and metadata of its entries as GNU tar and Python's tarfile read
// them, and its failures, after which no archive file is left behind. Then
// the image context file's sources, whose links never lead the archive out
// of the current directory, with openat2 and without it.
#include "test_paths.h"
#include <gtest/gtest.h>

#include "child_process.h"
#include "gunzip.h"
#include "run_command.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "images/context_archive.h"
#include "images/image_context_file.h"

namespace {

namespace fs = std::filesystem;
namespace json = cloud::json;
using namespace cloud::sdk;
using cloud::test_support::gunzip;
using Strings = std::vector<std::string>;

// What no archive may hold: the bytes of the files outside the tree.
const std::string kSecret = "OUTSIDE-SECRET-BYTES";

// Whole contents of a descriptor, read from its start.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The entries of a tar archive in order: "name/" for a directory,
// "name=contents" for anything else (the names here fit the header).
Strings tar_entries(const std::string& tar) {
  Strings out;
  for (std::size_t at = 0; at + 512 <= tar.size();) {
    const char* h = tar.data() + at;
    if (std::string_view(h, 512).find_first_not_of('\0') == std::string_view::npos) break;
    const std::string name(h, ::strnlen(h, 100));
    const std::size_t size = std::stoull(std::string(h + 124, 12), nullptr, 8);
    at += 512;
    out.push_back(h[156] == '5' ? name : name + "=" + tar.substr(at, size));
    at += (size + 511) / 512 * 512;
  }
  return out;
}

// Keeps exchanging two names (a directory and a link) until it goes; its
// loop makes no allocation, so a child forked meanwhile finds the
// allocator free.
class Flipper {
 public:
  Flipper(const std::string& a, const std::string& b)
      : a_(a), b_(b), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested())
            ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        }) {}

 private:
  std::string a_, b_;
  std::jthread thread_;
};

bool can_exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 &&
         ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Makes openat2 fail with ENOSYS in this process, as on kernels without it
// or under seccomp profiles that do not know it; whether it now does.
bool refuse_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  return ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0 && errno == ENOSYS;
}

// Runs `fn` (giving text) in-process, or in a forked child that has no openat2.
enum class Resolver { openat2, components };
template <class Fn>
std::optional<std::string> with_resolver(Resolver r, Fn fn) {
  if (r == Resolver::openat2) return fn();
  return cloud::test_support::run_forked([&]() -> std::optional<std::string> {
    if (!refuse_openat2()) return "<openat2 not refused>";
    return fn();
  });
}

class Recorder final : public BuildEventReceiver {
 public:
  void deliver(BuildEvent event) override { events.push_back(std::move(event)); }
  Strings statuses() const {
    Strings out;
    for (const auto& e : events) {
      EXPECT_EQ(e.kind, BuildEvent::Kind::Status) << e.message;
      out.push_back(e.message);
    }
    return out;
  }
  std::vector<BuildEvent> events;
};

std::string run(const std::string& command) { return cloud::test_support::run_command(command); }

Strings lines_of(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ContextArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "carch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    ctx_ = base_ + "/ctx";
    tmp_ = base_ + "/tmp";
    fs::create_directories(ctx_);
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(base_);
  }

  void file(const std::string& rel, const std::string& contents) {
    fs::path p = fs::path(ctx_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }

  // Archives, keeps a copy of the archive for the tools to read, and checks
  // that the archive lives in TMPDIR under its pattern with mode 0600.
  std::string archive(const std::vector<InMemoryContextFile>& mem = {}) {
    auto r = create_build_context_archive(ctx_, mem, sink_);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return {};
    EXPECT_TRUE(r->path().starts_with(tmp_ + "/quillmarsh-build-context-")) << r->path();
    EXPECT_TRUE(r->path().ends_with(".tar.gz"));
    EXPECT_EQ(r->path().size(), tmp_.size() + 1 + 25 + 6 + 7);
    struct stat st {};
    EXPECT_EQ(::fstat(r->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), r->compressed_size);
    const std::string copy = base_ + "/copy.tar.gz";
    fs::copy_file(r->path(), copy, fs::copy_options::overwrite_existing);
    compressed_ = r->compressed_size;
    return copy;
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  std::string base_, ctx_, tmp_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  BuildProgressSink sink_ = recorder_;
  std::uint64_t compressed_ = 0;
};

TEST_F(ContextArchive, EmptyDirectory) {
  std::string path = archive();
  EXPECT_EQ(recorder_->statuses(),
            (Strings{"Creating build context archive from " + ctx_ + "...",
                     "Creating build context archive: 100% (0 B / 0 B)",
                     "Build context: 0 files, 0 B uncompressed, " + std::to_string(compressed_) +
                         " B compressed"}));
  EXPECT_EQ(run("tar -tzf " + path + " 2>&1"), "");
  EXPECT_TRUE(tmp_is_empty());  // the archive went with its object
}

TEST_F(ContextArchive, EntriesOrderAndMetadata) {
  file("Dockerfile", "FROM alpine\n");
  file("src/app.py", "print(1)\n");
  ::chmod((ctx_ + "/src/app.py").c_str(), 0751);
  ::utimensat(AT_FDCWD, (ctx_ + "/src/app.py").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1650000000, 0}}.data(), 0);
  const std::string long_rel = "deep/" + std::string(145, 'x');  // 150 bytes
  file(long_rel, "long");
  std::string path = archive({{"z", "zz", 0100755}, {"gen//a", "aaa", 0640}});

  // Directory files in walk order, then the in-memory files by name.
  Strings names = lines_of(run("tar -tzf " + path));
  ASSERT_EQ(names.size(), 5u);
  Strings disk(names.begin(), names.begin() + 3);
  std::ranges::sort(disk);
  EXPECT_EQ(disk, (Strings{"Dockerfile", long_rel, "src/app.py"}));
  EXPECT_EQ(names[3], "gen/a");
  EXPECT_EQ(names[4], "z");

  const std::string out = base_ + "/out";
  fs::create_directory(out);
  EXPECT_EQ(run("tar -xzf " + path + " -C " + out + " 2>&1"), "");
  std::ifstream in(out + "/" + long_rel);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "long");

  std::ofstream(base_ + "/read.py")
      << "import sys, tarfile\n"
         "with tarfile.open(sys.argv[1]) as t:\n"
         "    for m in t.getmembers():\n"
         "        if m.name in ('src/app.py', 'gen/a', 'z'):\n"
         "            print(m.name, oct(m.mode), m.uid, m.gid, m.mtime, m.size, m.uname or '-')\n";
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  EXPECT_EQ(run(std::string(CLOUD_SDK_PYTHON) + " " + base_ + "/read.py " + path + " | sort"),
            "gen/a 0o640 0 0 0 3 -\n"
            "src/app.py 0o100751 " + uid + " " + gid + " 1650000000 9 -\n"
            "z 0o755 0 0 0 2 -\n");

  Strings s = recorder_->statuses();
  ASSERT_GE(s.size(), 3u);
  // Files of 12, 9 and 4 bytes and 5 in memory: 30 bytes in all.
  EXPECT_EQ(s.back(), "Build context: 5 files, 30 B uncompressed, " + std::to_string(compressed_) +
                          " B compressed");
  // The in-memory files emit nothing themselves: the closing 100% line.
  EXPECT_EQ(s[s.size() - 2], "Creating build context archive: 100% (30 B / 30 B)");
  EXPECT_EQ(std::ranges::count(s, std::string("Creating build context archive: 100% (30 B / 30 B)")), 1);
}

TEST_F(ContextArchive, ProgressReachesHundredOnceOnTheLastRead) {
  file("a", std::string(20000, 'a'));
  archive();
  Strings s = recorder_->statuses();
  Strings progress;
  for (const auto& line : s)
    if (line.starts_with("Creating build context archive: ")) progress.push_back(line);
  // 8 KiB reads: 0%, then each read's percent, 100% on the last.
  EXPECT_EQ(progress, (Strings{"Creating build context archive: 0% (0 B / 19.5 KiB)",
                               "Creating build context archive: 40% (8.00 KiB / 19.5 KiB)",
                               "Creating build context archive: 81% (16.0 KiB / 19.5 KiB)",
                               "Creating build context archive: 100% (19.5 KiB / 19.5 KiB)"}));
}

TEST_F(ContextArchive, SymlinkNotice) {
  struct Case {
    int links;
    std::string suffix;
  };
  for (const Case& c : {Case{0, ""}, Case{10, ""}, Case{12, ", and 2 more"}}) {
    SCOPED_TRACE(c.links);
    fs::remove_all(ctx_);
    fs::create_directories(ctx_);
    recorder_->events.clear();
    for (int i = 0; i < c.links; ++i)
      fs::create_symlink("target", ctx_ + "/l" + std::to_string(i));
    archive();
    Strings s = recorder_->statuses();
    auto notice = std::ranges::find_if(s, [](const std::string& m) { return m.starts_with("Skipping "); });
    if (c.links == 0) {
      EXPECT_EQ(notice, s.end());
      continue;
    }
    ASSERT_NE(notice, s.end());
    const std::string head = "Skipping " + std::to_string(c.links) +
                             " symlink(s) in the build context (symlinks are never uploaded): ";
    ASSERT_TRUE(notice->starts_with(head)) << *notice;
    if (c.suffix.empty())
      EXPECT_EQ(notice->find(", and "), std::string::npos) << *notice;
    else
      EXPECT_TRUE(notice->ends_with(c.suffix)) << *notice;
    std::string named = notice->substr(head.size(), notice->size() - head.size() - c.suffix.size());
    EXPECT_EQ(std::ranges::count(named, ','), 9) << named;
    EXPECT_EQ(notice - s.begin(), 1);  // right after the opening line
  }
}

TEST_F(ContextArchive, FailuresLeaveNoArchive) {
  file("Dockerfile", "FROM a\n");
  struct Case {
    std::vector<InMemoryContextFile> mem;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"a/b", "", 0644}, {"a//b", "", 0644}},
       "In-memory build context contains duplicate path 'a/b'"},
      {{{"Dockerfile", "", 0644}},
       "In-memory build context file 'Dockerfile' conflicts with a file in " + ctx_},
      {{{"../up", "", 0644}},
       "Build context path must be relative and cannot contain '.' or '..': ../up"},
  };
  for (const auto& c : cases) {
    auto r = create_build_context_archive(ctx_, c.mem, sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(tmp_is_empty());
  }
  for (std::string missing : {base_ + "/absent", ctx_ + "/Dockerfile"}) {
    auto r = create_build_context_archive(missing, {}, sink_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Local build context not found: " + missing);
  }
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ContextArchive, UnwritableTemporaryDirectoryIsAnIoError) {
  ::setenv("TMPDIR", (base_ + "/no/such/dir").c_str(), 1);
  auto r = create_build_context_archive(ctx_, {}, sink_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "IO error: No such file or directory (os error 2)");
}

// Kernel attribute files announce 4096 bytes and yield a few: exactly a file
// that shrank between its metadata and its reading.
TEST_F(ContextArchive, FileShorterThanItsSizeFails) {
  const std::string sys = "/sys/kernel/mm/transparent_hugepage/khugepaged";
  if (!fs::is_directory(sys)) GTEST_SKIP() << "no " << sys;
  auto r = create_build_context_archive(sys, {}, sink_);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().text();
  EXPECT_TRUE(text.starts_with("Build context file changed while archiving: " + sys + "/")) << text;
  EXPECT_NE(text.find(" (expected 4.00 KiB, read "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" B)")) << text;
  EXPECT_TRUE(tmp_is_empty());
}

// A directory of the context swapped for a link to an outside directory
// holding a file of the same name, again and again while archives are made:
// an archive may lack the file or fail, but never holds the outside bytes.
TEST_F(ContextArchive, DirectorySwappedForALinkNeverLeadsOut) {
  file("sub/f.txt", "inside");
  fs::create_directories(base_ + "/outside");
  std::ofstream(base_ + "/outside/f.txt") << kSecret;
  fs::create_directories(base_ + "/parking");
  fs::create_directory_symlink("../outside", base_ + "/parking/sub");
  if (!can_exchange(ctx_ + "/sub", base_ + "/parking/sub")) GTEST_SKIP() << "no RENAME_EXCHANGE here";
  int leaked = 0, inside = 0, failed = 0, rounds = 0;
  {
    Flipper flipper(ctx_ + "/sub", base_ + "/parking/sub");
    for (; rounds < 4000 && (rounds < 200 || inside == 0 || failed == 0); ++rounds) {
      recorder_->events.clear();
      auto r = create_build_context_archive(ctx_, {}, sink_);
      if (!r) {
        ++failed;
        continue;
      }
      const std::string tar = gunzip(read_fd(r->fd()));
      if (tar.find(kSecret) != std::string::npos) ++leaked;
      if (std::ranges::count(tar_entries(tar), std::string("sub/f.txt=inside")) == 1) ++inside;
    }
  }
  EXPECT_EQ(leaked, 0) << "of " << rounds << " rounds";
  // Both sides of the race were met.
  EXPECT_GT(inside, 0) << "of " << rounds << " rounds";
  EXPECT_GT(failed, 0) << "of " << rounds << " rounds";
  EXPECT_TRUE(tmp_is_empty());
}

// --- The sources of an image context file, below the current directory.

class ImageContextLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ctxlinks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl).string();
    ctx_ = base_ + "/ctx";
    fs::create_directories(ctx_);
    fs::create_directories(base_ + "/outside");
    std::ofstream(base_ + "/outside/secret.txt") << kSecret;
    old_cwd_ = fs::current_path();
    fs::current_path(ctx_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(base_);
  }
  void file(const std::string& rel, const std::string& contents) {
    fs::create_directories((fs::path(ctx_) / rel).parent_path());
    std::ofstream(fs::path(ctx_) / rel, std::ios::binary) << contents;
  }
  void link(const std::string& target, const std::string& rel) {
    fs::create_directories((fs::path(ctx_) / rel).parent_path());
    fs::create_symlink(target, fs::path(ctx_) / rel);
  }

  // The archive's entries before the Dockerfile joined with " | ", or
  // "error: " and the failure's text.
  static std::string outcome(ImageBuildOperationKind kind, const std::string& source) {
    const int fd = ::memfd_create("context", MFD_CLOEXEC);
    if (fd < 0) return "<no memfd>";
    const std::vector<ImageBuildOperation> ops = {{kind, {source, "/dst"}, {}}};
    auto r = write_image_context_archive(fd, ops, "FROM x");
    std::string out;
    if (!r) {
      out = "error: " + r.error();
    } else {
      Strings entries = tar_entries(gunzip(read_fd(fd)));
      if (entries.empty() || entries.back() != "Dockerfile=FROM x") {
        out = "<no Dockerfile last>";
      } else {
        entries.pop_back();
        for (const auto& e : entries) out += (out.empty() ? "" : " | ") + e;
      }
    }
    ::close(fd);
    return out;
  }

  std::string base_, ctx_;
  fs::path old_cwd_;
};

TEST_F(ImageContextLinks, FollowedOnlyWhileInsideTheTree) {
  file("data/a.txt", "inside-a");
  link("../../outside/secret.txt", "file_out/l");
  link("../../outside", "dir_out/l");
  link(base_ + "/outside/secret.txt", "abs_out/l");
  link(ctx_ + "/data/a.txt", "abs_in/l");
  link("../../ctx/data/a.txt", "leave_back/l");
  link("../hop_in", "chain_in/l");
  link("data/a.txt", "hop_in");
  link("../hop_out", "chain_out/l");
  link("../outside/secret.txt", "hop_out");
  link("../data/a.txt", "in_file/l");
  link("../data", "in_dir/l");
  link("data", "src_in");
  link("../outside", "src_out");
  link("missing", "dangling/l");
  link("../../outside/missing", "dangling_out/l");
  const auto out = [](const std::string& link) {
    return "error: symbolic link " + link + " leads outside the current directory";
  };
  using K = ImageBuildOperationKind;
  struct Case {
    K kind;
    std::string source;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {K::COPY, "file_out", out("file_out/l")},
      {K::COPY, "dir_out", out("dir_out/l")},
      {K::COPY, "abs_out", out("abs_out/l")},
      {K::COPY, "abs_in", "abs_in/ | abs_in/l=inside-a"},
      // Back in the tree by way of its parent: the parent is outside.
      {K::COPY, "leave_back", out("leave_back/l")},
      {K::COPY, "chain_in", "chain_in/ | chain_in/l=inside-a"},
      // The second link of the chain is the one that leaves.
      {K::COPY, "chain_out", out("hop_out")},
      {K::COPY, "in_file", "in_file/ | in_file/l=inside-a"},
      {K::COPY, "in_dir", "in_dir/ | in_dir/l/ | in_dir/l/a.txt=inside-a"},
      {K::COPY, "src_in", "src_in/ | src_in/a.txt=inside-a"},
      {K::COPY, "src_out", out("src_out")},
      {K::COPY, "src_out/secret.txt", out("src_out")},
      {K::COPY, "dir_out/l/secret.txt", out("dir_out/l")},
      // Not skipped as missing: what is there lies outside.
      {K::ADD, "src_out", out("src_out")},
      {K::ADD, "dangling_out/l", out("dangling_out/l")},
      {K::COPY, "dangling",
       "error: No such file or directory (os error 2) when getting metadata for dangling/l"},
      {K::ADD, "dangling/l", ""},
      {K::COPY, "dangling_out", out("dangling_out/l")},
  };
  for (Resolver r : {Resolver::openat2, Resolver::components}) {
    auto got = with_resolver(r, [&]() -> std::optional<std::string> {
      std::string all;
      for (const Case& c : cases) all += outcome(c.kind, c.source) + "\n";
      return all;
    });
    ASSERT_TRUE(got.has_value()) << "the child failed";
    const Strings lines = lines_of(*got);
    ASSERT_EQ(lines.size(), cases.size()) << *got;
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(lines[i], cases[i].outcome)
          << (r == Resolver::openat2 ? "openat2: " : "components: ") << cases[i].source;
  }
}

// A directory below the source keeps being exchanged for a link to an
// outside directory that holds a file of the same name: whichever the walk
// meets, nothing of the outside file reaches an archive.
TEST_F(ImageContextLinks, DirectorySwappedForALinkNeverLeadsOut) {
  file("app/a.txt", "inside-a");
  file("app/sub/b.txt", "inside-b");
  std::ofstream(base_ + "/outside/b.txt") << kSecret;
  fs::create_directories(base_ + "/parking");
  // Read from where it is swapped in: ctx/app/../../outside.
  fs::create_directory_symlink("../../outside", base_ + "/parking/sub");
  if (!can_exchange(ctx_ + "/app/sub", base_ + "/parking/sub"))
    GTEST_SKIP() << "no RENAME_EXCHANGE here";
  const std::string inside = "app/ | app/a.txt=inside-a | app/sub/ | app/sub/b.txt=inside-b";
  const std::string refused = "error: symbolic link app/sub leads outside the current directory";
  Flipper flipper(ctx_ + "/app/sub", base_ + "/parking/sub");
  for (Resolver r : {Resolver::openat2, Resolver::components}) {
    auto got = with_resolver(r, [&]() -> std::optional<std::string> {
      int leaked = 0, in_tree = 0, out = 0, rounds = 0;
      for (; rounds < 4000 && (rounds < 200 || in_tree == 0 || out == 0); ++rounds) {
        const std::string o = outcome(ImageBuildOperationKind::COPY, "app");
        if (o.find(kSecret) != std::string::npos) ++leaked;
        if (o == inside) ++in_tree;
        if (o == refused) ++out;
      }
      return "leaked " + std::to_string(leaked) + ", inside " + std::to_string(in_tree > 0) +
             ", refused " + std::to_string(out > 0) + " (" + std::to_string(rounds) + " rounds)";
    });
    ASSERT_TRUE(got.has_value()) << "the child failed";
    EXPECT_TRUE(got->starts_with("leaked 0, inside 1, refused 1 (")) << *got;
  }
}

// Names below a source are stored as the bytes they have on disk: no two
// files become one entry, none is named "..", and GNU tar unpacks every file
// where it was, so the hostile twin of requirements.txt cannot replace it.
TEST_F(ImageContextLinks, NamesKeepTheirBytes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"app/requirements.txt", "requests==2.31.0\n"},
      {"app/requirements.txt\xff", "evil-package==6.6.6\n"},
      {"app/caf\xe9.txt", "latin-1 e acute"},
      {"app/caf\xe8.txt", "latin-1 e grave"},
      {"app/..\xff", "dots"},
  };
  for (const auto& [name, contents] : files) file(name, contents);
  const std::string path = base_ + "/names.tar.gz";
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto r = write_image_context_archive(fd, {{ImageBuildOperationKind::COPY, {"app", "/app"}, {}}},
                                       "FROM x");
  ::close(fd);
  ASSERT_TRUE(r) << r.error();
  // Byte order: '.' before 'c', 0xe8 before 0xe9, a name before its longer twin.
  EXPECT_EQ(run("tar --quoting-style=literal -tzf " + path + " 2>&1"),
            "app/\napp/..\xff\napp/caf\xe8.txt\napp/caf\xe9.txt\napp/requirements.txt\n"
            "app/requirements.txt\xff\nDockerfile\n");
  const std::string out = base_ + "/out";
  fs::create_directory(out);
  EXPECT_EQ(run("tar -xzf " + path + " -C " + out + " 2>&1"), "");
  for (const auto& [name, contents] : files) {
    std::ifstream in(out + "/" + name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents) << name;
  }
}

// Links that fan out reach one directory by many routes; each route walks
// it again. Up to 16 walks of one directory in one source's walk are packed,
// the 17th fails the call, naming the directory and a link that reached it.
TEST_F(ImageContextLinks, DirectoryWalksAreBounded) {
  // d0/a and d0/b lead to d1, d1/a and d1/b to d2, ...: d{j} has 2^j routes.
  for (int j = 0; j < 5; ++j) {
    const std::string next = "../d" + std::to_string(j + 1);
    link(next, "d" + std::to_string(j) + "/a");
    link(next, "d" + std::to_string(j) + "/b");
  }
  file("d5/f.txt", "leaf");
  file("shared/f", "s");
  const auto links_to = [&](const std::string& dir, int n, const std::string& target) {
    for (int i = 1; i <= n; ++i) link(target, dir + "/l" + (i < 10 ? "0" : "") + std::to_string(i));
  };
  links_to("two", 2, "../shared");
  links_to("sixteen", 16, "../shared");
  links_to("seventeen", 17, "../shared");
  // Here the 17th walk is the directory's own path, free of links.
  links_to("real_last", 16, "zz");
  file("real_last/zz/f", "z");
  const auto walked_too_often = [](const std::string& dir, const std::string& link) {
    return "error: directory " + dir + " would be walked more than 16 times through symbolic "
           "links such as " + link;
  };
  struct Case {
    std::string source;
    std::size_t files;    // entries holding a file, when the call succeeds
    std::string failure;  // else its text
  };
  const std::vector<Case> cases = {
      {"two", 2, ""},
      {"sixteen", 16, ""},
      {"seventeen", 0, walked_too_often("seventeen/l17", "seventeen/l17")},
      {"real_last", 0, walked_too_often("real_last/zz", "real_last/l01")},
      {"d1", 16, ""},  // d5 walked 16 times
      {"d0", 0, walked_too_often("d0/b/a/a/a/a", "d0/b/a/a/a/a")},
      // Every source's walk has its own count.
      {"d1/a", 8, ""},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(ImageBuildOperationKind::COPY, c.source);
    if (!c.failure.empty()) {
      EXPECT_EQ(got, c.failure) << c.source;
      continue;
    }
    ASSERT_FALSE(got.starts_with("error: ")) << c.source << ": " << got;
    std::size_t files = 0;
    for (std::size_t at = 0; (at = got.find('=', at)) != std::string::npos; ++at) ++files;
    EXPECT_EQ(files, c.files) << c.source << ": " << got;
  }
  // Two operations naming one source each walk it.
  const int fd = ::memfd_create("context", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<ImageBuildOperation> ops = {{ImageBuildOperationKind::COPY, {"sixteen", "/"}, {}},
                                                {ImageBuildOperationKind::COPY, {"sixteen", "/"}, {}}};
  auto r = write_image_context_archive(fd, ops, "FROM x");
  EXPECT_TRUE(r) << r.error();
  if (r) {
    EXPECT_EQ(tar_entries(gunzip(read_fd(fd))).size(), 2u * (1 + 16 * 2) + 1);
  }
  ::close(fd);
}

// --- The upload into a builder sandbox, against scripted daemon answers.

class ContextUpload : public ContextArchive {
 protected:
  static void SetUpTestSuite() { fake_ = new cloud::testing::FakePlatform(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ContextArchive::SetUp();
    fake_->reset();
  }

  SandboxProxyClient proxy() {
    auto transport = build_http_transport(HttpTransportConfig(fake_->base_url()).with_api_key("k"));
    EXPECT_TRUE(transport);
    return SandboxProxyClient{std::move(*transport), "sb-1.local", std::nullopt, "sb-1"};
  }
  void script(const std::string& method, const std::string& path, const std::string& responses) {
    fake_->script(R"({"method":")" + method + R"(","path":")" + path + R"(","responses":[)" +
                  responses + "]}");
  }
  // Three programs started in turn (two mkdir, then tar), each exiting with
  // the code given.
  void script_processes(int tar_exit) {
    std::string starts, records;
    for (int pid = 1; pid <= 3; ++pid) {
      if (pid > 1) starts += ',';
      starts += R"({"json":{"started_at":"t","pid":)" + std::to_string(pid) +
                R"(,"status":"running","command":"x"}})";
      script("GET", "/api/v1/processes/" + std::to_string(pid) + "/output/follow",
             pid == 3 ? R"({"sse":["data: {\"line\":\"tar says\",\"timestamp\":1}\n\n"]})"
                      : R"({"sse":[]})");
      script("GET", "/api/v1/processes/" + std::to_string(pid),
             R"({"json":{"started_at":"t","command":"x","pid":)" + std::to_string(pid) +
                 R"(,"status":"exited","exit_code":)" + std::to_string(pid == 3 ? tar_exit : 0) +
                 "}}");
    }
    script("POST", "/api/v1/processes", starts);
  }
  json::Value requests() {
    auto v = json::parse(fake_->requests_json());
    if (!v) throw std::runtime_error(v.error().text());
    return std::move(*v);
  }
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    const json::Value all = requests();
    for (const auto& r : all.as_array())
      out.push_back(r.find("method")->as_string() + " " + r.find("target")->as_string());
    return out;
  }
  std::string body_of(const json::Value& r) {
    auto b = cloud::codec::base64_decode(r.find("body_b64")->as_string());
    return b ? *b : "<bad base64>";
  }
  BuildResult<void> upload(std::vector<InMemoryContextFile> mem = {}) {
    auto client = proxy();
    auto r = cloud::rt::block_on(upload_build_context_to_builder(client, ctx_, std::move(mem), sink_));
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
  }

  static cloud::testing::FakePlatform* fake_;
};
cloud::testing::FakePlatform* ContextUpload::fake_ = nullptr;

const std::string kArchive = "%2Fvar%2Flib%2Fquillmarsh%2Frootfs-builder%2Fbuild%2Fcontext.tar.gz";

TEST_F(ContextUpload, UploadsUnpacksAndRemovesBothArchives) {
  file("Dockerfile", "FROM alpine\n");
  script_processes(0);
  script("PUT", "/api/v1/files", R"({"status":200})");
  script("DELETE", "/api/v1/files", R"({"status":200})");
  auto r = upload({{"gen/conf", "c=1", 0600}});
  ASSERT_TRUE(r) << r.error().text();

  auto lines = request_lines();
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "POST /api/v1/processes");
  EXPECT_EQ(lines[3], "PUT /api/v1/files?path=" + kArchive);
  EXPECT_EQ(lines[4], "POST /api/v1/processes");
  EXPECT_EQ(lines[7], "POST /api/v1/processes");
  EXPECT_EQ(lines[10], "DELETE /api/v1/files?path=" + kArchive);

  const json::Value all = requests();
  auto start = [&](std::size_t i) { return body_of(all.as_array()[i]); };
  EXPECT_EQ(start(0), R"({"args":["-p","/var/lib/quillmarsh/rootfs-builder/build"],"command":"mkdir"})");
  EXPECT_EQ(start(4),
            R"({"args":["-p","/var/lib/quillmarsh/rootfs-builder/build/context"],"command":"mkdir"})");
  EXPECT_EQ(start(7),
            R"({"args":["-xzf","/var/lib/quillmarsh/rootfs-builder/build/context.tar.gz","-C",)"
            R"("/var/lib/quillmarsh/rootfs-builder/build/context"],"command":"tar"})");

  // What went up is the archive: GNU tar lists it.
  const std::string sent = base_ + "/sent.tar.gz";
  std::ofstream(sent, std::ios::binary) << start(3);
  EXPECT_EQ(run("tar -tzf " + sent), "Dockerfile\ngen/conf\n");

  Strings s;
  for (const auto& e : recorder_->events)
    s.push_back((e.kind == BuildEvent::Kind::BuildLog ? "log: " : "") + e.message);
  const std::string size = std::to_string(fs::file_size(sent)) + " B";
  const Strings tail(s.end() - 6, s.end());
  EXPECT_EQ(tail, (Strings{"Uploading build context archive: 0% (0 B / " + size + ")",
                           "Uploading build context archive: 100% (" + size + " / " + size + ")",
                           "Uploading build context archive: 100% (" + size + " / " + size + ")",
                           "Untarring build context archive in builder sandbox...",
                           "log: tar says",
                           "Build context extracted; removed remote archive"}));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ContextUpload, FailedExtractionKeepsTheRemoteArchive) {
  file("a", "x");
  script_processes(2);
  script("PUT", "/api/v1/files", R"({"status":200})");
  auto r = upload();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Command 'tar' failed with exit code 2")) << r.error().text();
  for (const auto& line : request_lines()) EXPECT_FALSE(line.starts_with("DELETE")) << line;
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ContextUpload, RefusedUploadIsTheClientError) {
  file("a", "x");
  script_processes(0);
  script("PUT", "/api/v1/files", R"({"status":507,"body":"no room"})");
  auto r = upload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), SandboxImageBuildError::Variant::Client);
  EXPECT_NE(r.error().text().find("no room"), std::string::npos) << r.error().text();
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(ContextUpload, UploadProgressInStepsOfTenPoints) {
  std::string noise(3 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  file("noise.bin", noise);
  script_processes(0);
  script("PUT", "/api/v1/files", R"({"status":200})");
  script("DELETE", "/api/v1/files", R"({"status":200})");
  auto r = upload();
  ASSERT_TRUE(r) << r.error().text();
  std::vector<int> percents;
  for (const auto& e : recorder_->events)
    if (e.message.starts_with("Uploading build context archive: "))
      percents.push_back(std::stoi(e.message.substr(33)));
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  for (std::size_t i = 1; i + 1 < percents.size(); ++i)
    EXPECT_TRUE(percents[i] == 100 || percents[i] >= percents[i - 1] + 10) << percents[i];
  EXPECT_GE(percents.size(), 9u);  // a 3 MiB body in 4 KiB pieces passes every step
}

}  // namespace
