// Build-context collection: glob patterns, ".dockerignore" rules as a table
// of patterns and paths, the walk over real directories, and the names of
// in-memory files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "foundation/text/glob.h"
#include "images/build_context.h"

namespace {

namespace fs = std::filesystem;
using namespace cloud::sdk;
using Strings = std::vector<std::string>;

TEST(Glob, MatchesWholePaths) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a*", "abc", true},          {"a*", "a/b", false},         {"*", "", true},
      {"a?c", "abc", true},         {"a?c", "a/c", false},        {"?", "\xc3\xa9", true},
      {"**", "a/b/c", true},        {"**/b", "b", true},          {"**/b", "a/x/b", true},
      {"**/b", "ab", false},        {"a/**/b", "a/b", true},      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a", false},         {"a/**", "a/x/y", true},      {"a**b", "a/b", false},
      {"a**b", "axxb", true},       {"[abc]x", "bx", true},       {"[!abc]x", "dx", true},
      {"[^abc]x", "ax", false},     {"[a-c]", "b", true},         {"[]a]", "]", true},
      {"[a-]", "-", true},          {"[/]", "/", false},          {"[!a]", "/", false},
      {"[ab", "[ab", true},         {"x[", "x[", true},           {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false}, {"{a*,b}", "aq", true},      {"{,x}y", "y", true},
      {"a,b", "a,b", true},         {"\\*", "*", true},           {"\\*", "a", false},
      {"a\\ ", "a ", true},         {"Ab", "ab", false},          {"*.log", "x.log.gz", false},
      {"a\xff*", "a\xff" "b", true}, {"a?", "a\xfe", true},       {"", "", true},
  };
  for (const auto& c : cases) {
    auto g = cloud::text::Glob::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // In order: a backslash with nothing to escape, nested braces, a closing brace without an
  // opening one, a brace left open, and a range that runs backwards. Unlike an open "[", these are
  // errors and not literal text.
  for (std::string bad : {"a\\", "{a,{b}}", "a}", "{a,b", "[z-a]"})
    EXPECT_FALSE(cloud::text::Glob::compile(bad).has_value()) << bad;
}

// A matcher that tries each way of dividing the text among the stars would not finish on 5000
// letters. No time is measured, so such growth would show as a test that hangs. The first text
// fails just at the missing final "b", the costliest place to find out.
TEST(Glob, ManyStarsStayLinear) {
  auto g = cloud::text::Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(std::string(5000, 'a')));
  EXPECT_TRUE(g->matches(std::string(5000, 'a') + "b"));
}

TEST(DockerIgnore, PatternsAndPaths) {
  struct Case {
    std::string rules;
    std::string path;
    bool is_dir;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"*.log\n!keep.log", "x/keep.log", false, false},
      {"*.log\n!keep.log", "x/y.log", false, true},
      {"*.log\n!keep.log", "y.log", false, true},
      {"!keep.log\n*.log", "keep.log", false, true},
      {"build/\n!build/keep.txt", "build", true, true},
      {"build/\n!build/keep.txt", "build", false, false},
      {"build/", "src/build", true, true},
      {"/tmp", "tmp", true, true},
      {"/tmp", "a/tmp", true, false},
      {"tmp", "a/b/tmp", false, true},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "docs/sub/a.md", false, false},
      {"docs/*.md", "x/docs/a.md", false, false},
      {"docs/**", "docs", true, false},
      {"docs/**", "docs/a/b", false, true},
      {"**/cache", "a/b/cache", true, true},
      {"a/**/z", "a/z", false, true},
      {"# c\n\n   \n", "anything", false, false},
      {"#x", "#x", false, false},
      {"\\#x", "#x", false, true},
      {"\\!x", "!x", false, true},
      {"!x\n\\!x", "x", false, false},
      {"x   \t", "x", false, true},
      {"x\\ ", "x ", false, true},
      {"x\\ ", "x", false, false},
      {"\xEF\xBB\xBF*.tmp\r\nkeep\r\n", "a.tmp", false, true},
      {"\xEF\xBB\xBF*.tmp\r\nkeep\r\n", "keep", false, true},
      {"\xEF\xBB\xBF# c\r\n", "# c", false, false},
      {"Dockerfile", "Dockerfile", false, true},
      {"*.LOG", "a.log", false, false},
      {"{a,b}/c", "b/c", false, true},
      {"f?o", "f/o", false, false},
      {"/", "x", false, false},
  };
  for (const auto& c : cases) {
    auto m = ContextIgnoreMatcher::compile(c.rules, ".dockerignore");
    ASSERT_TRUE(m.has_value()) << c.rules << ": " << m.error().text();
    EXPECT_EQ(m->ignores(c.path, c.is_dir), c.ignored) << c.rules << " | " << c.path;
  }
}

// Parsing goes on after a bad glob: the errors for the third and the fifth line come in one text,
// each with the file name and its own line number.
TEST(DockerIgnore, BadLinesAreReportedTogether) {
  auto m = ContextIgnoreMatcher::compile("ok\n*.log\n{a\nfine\nb}\n", "/ctx/.dockerignore");
  ASSERT_FALSE(m.has_value());
  const std::string text = m.error().text();
  EXPECT_TRUE(text.starts_with("failed to parse /ctx/.dockerignore: /ctx/.dockerignore: line 3: "
                               "error parsing glob '{a': "))
      << text;
  EXPECT_NE(text.find("\n/ctx/.dockerignore: line 5: error parsing glob 'b}': "), std::string::npos)
      << text;
  // The third line is a bad glob too, yet the exact comparison below shows that it is not
  // reported.
  auto bad_text = ContextIgnoreMatcher::compile("a\n\xff\n{b", "f");
  ASSERT_FALSE(bad_text.has_value());
  // Reading stops at the line that is not UTF-8.
  EXPECT_EQ(bad_text.error().text(), "failed to parse f: f: line 2: stream did not contain valid UTF-8");
}

TEST(BuildContextPath, Normalises) {
  struct Case {
    std::string path;
    std::string result;  // or the error text
    bool ok;
  };
  // A "." is refused just as the first component: "x/." becomes "x", but "./Dockerfile" is an
  // error. ".." is refused wherever it is a whole component, while "..a" is an ordinary name. The
  // encoding is checked before that, so "\xff/.." gets the UTF-8 message, which shows the bad byte
  // as the replacement character. The NUL row gives its lengths, 39 characters of message plus 3
  // of path making 42, because a plain literal would be cut at the NUL.
  const std::string rel = "Build context path must be relative and cannot contain '.' or '..': ";
  const std::vector<Case> cases = {
      {"a//b/./c/", "a/b/c", true},
      {"..a/b", "..a/b", true},
      {".env", ".env", true},
      {"x/.", "x", true},
      {"/etc/passwd", rel + "/etc/passwd", false},
      {"./Dockerfile", rel + "./Dockerfile", false},
      {".", rel + ".", false},
      {"a/../b", rel + "a/../b", false},
      {"..", rel + "..", false},
      {"", "Build context path cannot be empty", false},
      {"a/\xff/b", "Build context path is not valid UTF-8: a/\xEF\xBF\xBD/b", false},
      {"\xff/..", "Build context path is not valid UTF-8: \xEF\xBF\xBD/..", false},
      {std::string("a\0b", 3), std::string("Build context path cannot contain NUL: a\0b", 42), false},
  };
  for (const auto& c : cases) {
    auto r = validate_build_context_path(c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.path;
  }
}

// A temporary context directory with helpers to fill it.
class ContextDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so tmpl must be a writable
    // string and is copied to root_ just after the call.
    std::string tmpl = (fs::temp_directory_path() / "ctx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void file(const std::string& rel, const std::string& contents = "x") {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps the contents byte for byte, so the sizes the tests expect hold.
    std::ofstream(p, std::ios::binary) << contents;
  }
  void dir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }
  void link(const std::string& target, const std::string& rel) {
    // The target is stored as given and need not exist, which allows dangling links. A relative
    // target is resolved from the directory of the link.
    fs::create_symlink(target, fs::path(root_) / rel);
  }

  // The names are sorted because a directory walk has no fixed order. A failed collection is
  // recorded as a test failure and yields an empty list; ASSERT cannot be used here, since it
  // returns without a value.
  Strings collected() {
    auto r = collect_build_context_files(root_);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    Strings names;
    if (r)
      for (auto& f : r->files) names.push_back(f.entry.relative_path);
    std::ranges::sort(names);
    return names;
  }

  std::string root_;
};

TEST_F(ContextDir, EmptyDirectoryYieldsNothing) {
  auto r = collect_build_context_files(root_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->skipped_symlinks.empty());
}

TEST_F(ContextDir, IgnoreRulesPruneAndKeep) {
  file(".dockerignore", "*.log\n!keep.log\nbuild/\n!build/keep.txt\n/tmp\n");
  file("Dockerfile");
  file("x/keep.log");
  file("x/y.log");
  file("y.log");
  file("build/keep.txt");
  file("src/build");  // a file: the directory-only rule passes it
  file("tmp/a");
  file("src/tmp/a");
  file(".hidden/f");
  dir("empty/deeper");
  // "build/keep.txt" is absent in spite of its "!" rule, because the directory "build" is itself
  // ignored and so not entered. "/tmp" applies at the root alone, which keeps "src/tmp/a".
  // Directories without files leave no entry, and the rule file is collected like any other file.
  EXPECT_EQ(collected(), (Strings{".dockerignore", ".hidden/f", "Dockerfile", "src/build",
                                  "src/tmp/a", "x/keep.log"}));
}

TEST_F(ContextDir, EntriesKeepLocalBytesAndSizes) {
  file("a/b.txt", "12345");
  auto r = collect_build_context_files(root_);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].entry.local_path, root_ + "/a/b.txt");
  EXPECT_EQ(r->files[0].entry.relative_path, "a/b.txt");
  EXPECT_EQ(r->files[0].size, 5u);
}

TEST_F(ContextDir, NonUtf8NamesAreCollectedWithReplacement) {
  file("d/n\xff.txt");
  auto r = collect_build_context_files(root_);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->files.size(), 1u);
  // The archive name must be valid UTF-8, so the byte becomes the replacement character, while the
  // local path keeps the raw byte with which the file can be opened.
  EXPECT_EQ(r->files[0].entry.relative_path, "d/n\xEF\xBF\xBD.txt");
  EXPECT_EQ(r->files[0].entry.local_path, root_ + "/d/n\xff.txt");
}

// Both files are named with their bytes shown, since as lossy text they
// read alike.
TEST_F(ContextDir, TwoNamesOfOneArchiveNameFail) {
  struct Case {
    std::string a, b, archive_name, a_shown, b_shown;
  };
  // In the last row the file names are equal and the directories collide, so the whole relative
  // path counts and not just its final part.
  const std::vector<Case> cases = {
      {"n\xfe", "n\xff", "n\xEF\xBF\xBD", "n\\x{fe}", "n\\x{ff}"},
      {"app/caf\xe9.txt", "app/caf\xe8.txt", "app/caf\xEF\xBF\xBD.txt", "app/caf\\x{e9}.txt",
       "app/caf\\x{e8}.txt"},
      {"caf\xe9/x", "caf\xe8/x", "caf\xEF\xBF\xBD/x", "caf\\x{e9}/x", "caf\\x{e8}/x"},
  };
  for (const Case& c : cases) {
    // The fixture makes a directory once per test and not per row, so files of the previous row
    // have to go first.
    fs::remove_all(root_);
    fs::create_directory(root_);
    file(c.a);
    file(c.b);
    auto r = collect_build_context_files(root_);
    ASSERT_FALSE(r.has_value()) << c.archive_name;
    const std::string text = r.error().text();
    EXPECT_NE(text.find("both map to the archive name '" + c.archive_name + "'"), std::string::npos)
        << text;
    const std::string a = '"' + root_ + "/" + c.a_shown + '"', b = '"' + root_ + "/" + c.b_shown + '"';
    // Either file may be met first in the walk, so both orders of the two names are accepted.
    EXPECT_TRUE(text.starts_with("Build context files " + a + " and " + b + " both map") ||
                text.starts_with("Build context files " + b + " and " + a + " both map"))
        << text;
  }
}

TEST_F(ContextDir, SymlinksAreListedNotFollowed) {
  file("real/inside.txt");
  link("real", "to_dir");
  link("real/inside.txt", "to_file");
  link("missing", "dangling");
  file(".dockerignore", "dangling\n");
  auto r = collect_build_context_files(root_);
  ASSERT_TRUE(r.has_value());
  Strings links = r->skipped_symlinks;
  std::ranges::sort(links);
  // "dangling" is missing because an ignore rule matches it, so ignored links are not reported as
  // skipped. The file behind "to_file" is collected once, under its real path.
  EXPECT_EQ(links, (Strings{"to_dir", "to_file"}));
  Strings names;
  for (auto& f : r->files) names.push_back(f.entry.relative_path);
  std::ranges::sort(names);
  EXPECT_EQ(names, (Strings{".dockerignore", "real/inside.txt"}));
}

TEST_F(ContextDir, DockerignoreThatIsNotAFileIgnoresNothing) {
  // The empty directory of that name gives no rules, no error and no entry.
  dir(".dockerignore");
  file("a");
  EXPECT_EQ(collected(), (Strings{"a"}));
}

TEST_F(ContextDir, DockerignoreThroughALinkIsRead) {
  file("rules", "a\n");
  link("rules", ".dockerignore");
  file("a");
  file("b");
  // The rules are read through the link, so "a" is gone. The link itself is not collected, but its
  // target "rules" is a regular file and is.
  EXPECT_EQ(collected(), (Strings{"b", "rules"}));
}

TEST_F(ContextDir, BadPatternStopsBeforeTheWalk) {
  file(".dockerignore", "a\nb\n[z-a]\n");
  auto r = collect_build_context_files(root_);
  ASSERT_FALSE(r.has_value());
  const std::string path = root_ + "/.dockerignore";
  EXPECT_TRUE(r.error().text().starts_with("failed to parse " + path + ": " + path +
                                           ": line 3: error parsing glob '[z-a]': "))
      << r.error().text();
}

TEST_F(ContextDir, UnreadableDirectoryFailsTheWalk) {
  file("locked/a");
  // mkdtemp creates the directory for its owner alone. Others need read and execute here, or the
  // unprivileged process would already fail at the root instead of at "locked".
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(fs::path(root_) / "locked", fs::perms::none);
  // Root passes over permission bits, so the walk has to run without those rights to meet the
  // error.
  auto text = cloud::test_support::run_unprivileged([&] {
    auto r = collect_build_context_files(root_);
    return r ? std::string("<ok>") : r.error().text();
  });
  // The rights are restored before the skip and the check, both of which can leave the test, so
  // that TearDown can delete the directory.
  fs::permissions(fs::path(root_) / "locked", fs::perms::owner_all);
  if (!text) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(*text, "IO error: Permission denied (os error 13)");
}

// A bind mount of the context inside itself is a directory cycle without any
// link; the walk must stop there instead of descending forever.
TEST_F(ContextDir, DirectoryCycleFailsTheWalk) {
  file("a/f");
  dir("a/loop");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The mount is made in a child process with its own mount namespace. It disappears when the
  // child exits, and the parent's cleanup does not meet the cycle.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    const std::string loop = root_ + "/a/loop";
    // Making the mounts private first keeps the bind mount from spreading back to the parent's
    // namespace. Exit code 77 tells the parent that the setup was not possible, as distinct from a
    // walk with a wrong result.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root_.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    auto r = collect_build_context_files(root_);
    std::string text = r ? std::string("<ok>") : r.error().text();
    [[maybe_unused]] auto n = ::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  // The loop ends at end of file, which comes only after the parent has closed its own write end
  // and the child has exited. Reading before waitpid also keeps a child with a long text from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace for a bind-mount cycle here";
  EXPECT_EQ(text, "IO error: directory cycle: " + root_ + "/a/loop is its own ancestor " + root_);
}

TEST_F(ContextDir, InMemoryNamesConflictWithCollectedFilesOnly) {
  file(".dockerignore", "ignored.txt\n");
  file("Dockerfile");
  file("ignored.txt");
  auto r = collect_build_context_files(root_);
  ASSERT_TRUE(r.has_value());
  std::unordered_set<std::string> disk;
  // An ignored file is not among the collected ones, so its name stays free for an in-memory file,
  // as "ignored.txt" shows below.
  for (auto& f : r->files) disk.insert(f.entry.relative_path);
  auto clash = merge_in_memory_context_file({"./x/../Dockerfile", "", 0644}, disk, root_);
  ASSERT_FALSE(clash.has_value());
  auto conflict = merge_in_memory_context_file({"Dockerfile", "", 0644}, disk, root_);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().text(),
            "In-memory build context file 'Dockerfile' conflicts with a file in " + root_);
  auto ok = merge_in_memory_context_file({"ignored.txt", "", 0644}, disk, root_);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "ignored.txt");
  // The returned name is the normalised one, with the double slash reduced to one.
  auto sub = merge_in_memory_context_file({"gen//file", "", 0644}, disk, root_);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub, "gen/file");
}

TEST_F(ContextDir, DirectoryNameWithNulIsRefused) {
  file("a");
  // The length of 11 is given because the literal begins with a NUL and would otherwise be empty.
  // A C call would stop at that NUL and open root_ itself, so the name has to be refused as a
  // whole.
  auto r = collect_build_context_files(root_ + std::string("\0/elsewhere", 11));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Build context directory contains a NUL byte: " + root_))
      << r.error().text();
}

TEST_F(ContextDir, IgnoreDecisionOnFullPaths) {
  file(".dockerignore", "*.o\n");
  auto m = ContextIgnoreMatcher::load(root_);
  ASSERT_TRUE(m.has_value());
  // The result has two layers: the outer one tells whether loading failed, the inner one whether
  // there are rules. The inner optional is what the decision takes, and std::nullopt in its place
  // ignores nothing.
  ASSERT_TRUE(m->has_value());
  EXPECT_TRUE(is_context_path_ignored(root_, root_ + "/a/b.o", false, *m));
  EXPECT_FALSE(is_context_path_ignored(root_, root_ + "/a/b.c", false, *m));
  // Rules apply to paths below the root alone: neither the root itself nor a matching name outside
  // it is ignored.
  EXPECT_FALSE(is_context_path_ignored(root_, root_, true, *m));
  EXPECT_FALSE(is_context_path_ignored(root_, "/elsewhere/b.o", false, *m));
  EXPECT_FALSE(is_context_path_ignored(root_, root_ + "/a/b.o", false, std::nullopt));
}

}  // namespace
