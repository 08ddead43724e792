// The worktree walk of git pushes: which files git would track (checked
// against git itself in real repositories, with HOME and XDG isolated), their
// order, modes, link targets and repository paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "artifact_storage/worktree.h"
#include "child_process.h"
#include "foundation/text/gitignore.h"
#include "run_command.h"
#include "special_files.h"

namespace {

using namespace cloud::sdk;
using cloud::test_support::run_command;

class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/worktree-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/w";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((base_ + "/home").c_str(), 0755);
    ::mkdir((base_ + "/xdg").c_str(), 0755);
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (base_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ + "/xdg").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    run_command("rm -rf '" + base_ + "'");
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
  }

  void write(const std::string& rel, const std::string& content, mode_t mode = 0644,
             const std::string& under = "") {
    const std::string path = (under.empty() ? root_ : under) + "/" + rel;
    for (std::size_t at = path.find('/', base_.size() + 1); at != std::string::npos;
         at = path.find('/', at + 1))
      ::mkdir(path.substr(0, at).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }

  std::vector<PushFile> collect(const std::string& root) {
    std::vector<PushFile> out;
    auto r = collect_worktree_entries(root, out);
    EXPECT_TRUE(r) << r.error().display();
    return out;
  }
  static std::vector<std::string> paths(const std::vector<PushFile>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
  // What git itself lists as tracked or untracked and not ignored.
  std::set<std::string> git_listing() {
    std::string out = run_command("cd '" + root_ + "' && git ls-files -co --exclude-standard -z");
    std::set<std::string> names;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\0', at);
      if (end == std::string::npos) end = out.size();
      names.insert(out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
  bool git_ignores(const std::string& rel) {
    return run_command("cd '" + root_ + "' && git check-ignore --no-index -q '" + rel +
                       "' && echo yes") == "yes\n";
  }

  std::string base_, root_, saved_home_;
};

struct IgnoreCase {
  const char* name;
  std::map<std::string, std::string> files;  // path -> content; ignore files included
};

TEST_F(WorktreeTest, IgnoreRulesAgreeWithGit) {
  const IgnoreCase cases[] = {
      {"nested and negated",
       {{".gitignore", "*.log\n# comment\n\n!keep-root.log\n"},
        {"a.log", ""}, {"keep-root.log", ""}, {"src/b.log", ""}, {"src/main.c", ""},
        {"src/.gitignore", "!keep.log\nlocal-only\n"}, {"src/keep.log", ""},
        {"src/local-only", ""}, {"local-only", ""}}},
      {"double stars",
       {{".gitignore", "**/build\ndocs/**/*.md\nlogs/**\n**/cache/*.bin\nx**y\n"},
        {"build/o", ""}, {"deep/er/build/o", ""}, {"docs/a.md", ""}, {"docs/x/y/b.md", ""},
        {"docs/c.txt", ""}, {"logs/1/2", ""}, {"logs.txt", ""}, {"a/cache/z.bin", ""},
        {"cache/z.bin", ""}, {"xaby", ""}, {"xa/by", ""}}},
      {"directories only and anchors",
       {{".gitignore", "out/\n/top.txt\nmid/file.txt\n"},
        {"out/x", ""}, {"out2", ""}, {"sub/out", ""}, {"sub/out/y", ""}, {"top.txt", ""},
        {"sub/top.txt", ""}, {"mid/file.txt", ""}, {"sub/mid/file.txt", ""}}},
      {"deeper rules win",
       {{".gitignore", "*.dat\n!y.dat\n"}, {"x.dat", ""}, {"y.dat", ""},
        {"s/.gitignore", "!x.dat\ny.dat\n"}, {"s/x.dat", ""}, {"s/y.dat", ""}}},
      {"escapes, spaces, braces and classes",
       {{".gitignore", "\\#hash\n\\!bang\ntrail  \nkeep\\ \n{a,b}.c\n[ab].x\n[!a].y\n*.[0-9]\n"},
        {"#hash", ""}, {"!bang", ""}, {"trail", ""}, {"keep ", ""}, {"{a,b}.c", ""},
        {"a.c", ""}, {"a.x", ""}, {"c.x", ""}, {"a.y", ""}, {"b.y", ""}, {"f.1", ""},
        {"f.a", ""}}},
      {"re-including inside an ignored directory is not possible",
       {{".gitignore", "gen/\n!gen/keep\n"}, {"gen/keep", ""}, {"gen/other", ""}}},
      {"CRLF line ends, the last line without LF",
       {{".gitignore", "out/\r\n*.log  \r\n\r\n!keep.log\r\n# c\r\ntmp\r"},
        {"out/x", ""}, {"a.log", ""}, {"keep.log", ""}, {"tmp", ""}, {"src/y", ""}}},
      {"hidden names are walked",
       {{".hidden", ""}, {".jj/store", ""}, {".config/x", ""}, {".gitignore", ".config/\n"}}},
  };
  for (const auto& c : cases) {
    run_command("rm -rf '" + root_ + "' && mkdir '" + root_ + "' && cd '" + root_ +
                "' && git init -q .");
    for (const auto& [path, content] : c.files) write(path, content);
    const auto collected = paths(collect(root_));
    const std::set<std::string> ours(collected.begin(), collected.end());
    EXPECT_EQ(ours, git_listing()) << c.name;
    for (const auto& [path, content] : c.files) {
      if (git_ignores(path)) {
        EXPECT_FALSE(ours.contains(path)) << c.name << ": " << path;
      }
    }
  }
}

// Every byte against every bracket class and a few sets, as the installed
// git decides them: one check-ignore run per rule over all one-byte names.
TEST_F(WorktreeTest, BracketsAgreeWithGitOnEveryByte) {
  const std::string rules[] = {
      "p[[:alnum:]]", "p[[:alpha:]]", "p[[:blank:]]", "p[[:cntrl:]]", "p[[:digit:]]",
      "p[[:graph:]]", "p[[:lower:]]", "p[[:print:]]", "p[[:punct:]]", "p[[:space:]]",
      "p[[:upper:]]", "p[[:xdigit:]]", "p[![:punct:]]", "p[^[:alpha:][:space:]]",
      "p[!a-z]", "p[]-a]", "p[\\!-\\/]", "p[\x80-\xff]", "p[!\x01-\x7f]", "p?"};
  run_command("cd '" + root_ + "' && git init -q .");
  std::vector<std::string> names;
  std::string listing;
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    names.push_back(std::string("p") + static_cast<char>(b));
    listing += names.back() + '\0';
  }
  write("names", listing, 0644, base_);
  for (const auto& rule : rules) {
    write(".gitignore", rule + "\n");
    // -z -v -n: source, line, pattern and path of every name.
    const std::string out = run_command("cd '" + root_ +
                                        "' && git check-ignore --no-index --stdin -z -v -n < '" +
                                        base_ + "/names'");
    std::map<std::string, bool> git;
    std::vector<std::string> fields;
    for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
      fields.push_back(out.substr(at, end - at));
    for (std::size_t k = 0; k + 3 < fields.size(); k += 4) git[fields[k + 3]] = !fields[k].empty();
    ASSERT_EQ(git.size(), names.size()) << rule << ": " << out;
    const auto list = cloud::text::GitignoreList::parse(rule + "\n", "");
    for (const auto& name : names)
      EXPECT_EQ(list.match(name, false).value_or(false), git[name])
          << rule << " ~ byte " << static_cast<int>(static_cast<unsigned char>(name[1]));
  }
}

TEST_F(WorktreeTest, ExcludeFilesAgreeWithGit) {
  run_command("cd '" + root_ + "' && git init -q .");
  write(".git/info/exclude", "secret*\n");
  write("git/ignore", "*.tmp\n", 0644, base_ + "/xdg");
  for (auto* f : {"secret.txt", "a.tmp", "plain", "d/secret2", "d/b.tmp", "d/c"}) write(f, "");
  auto collected = paths(collect(root_));
  EXPECT_EQ(std::set<std::string>(collected.begin(), collected.end()), git_listing());
  EXPECT_EQ(collected, (std::vector<std::string>{"d/c", "plain"}));

  // core.excludesFile in ~/.gitconfig replaces the XDG default.
  write(".gitconfig", "[user]\n\tname = x\n[Core]\n\texcludesFile = \"~/mine\" ; note\n", 0644,
        base_ + "/home");
  write("mine", "plain\n", 0644, base_ + "/home");
  EXPECT_EQ(global_git_excludes_path(), base_ + "/home/mine");
  collected = paths(collect(root_));
  EXPECT_EQ(std::set<std::string>(collected.begin(), collected.end()), git_listing());
  EXPECT_EQ(collected, (std::vector<std::string>{"a.tmp", "d/b.tmp", "d/c"}));
}

// Configuration kept elsewhere and linked into place (as dotfile managers
// do) is read through the link, as git reads it; a .gitignore inside the
// worktree is not, as git does not.
TEST_F(WorktreeTest, LinkedExcludeFilesAreFollowed) {
  run_command("cd '" + root_ + "' && git init -q .");
  const std::string dot = base_ + "/dotfiles";
  write("ignore", "*.tmp\n", 0644, dot);
  write("exclude", "secret*\n", 0644, dot);
  write("in-tree-ignore", "plain\n", 0644, dot);
  ::mkdir((base_ + "/xdg/git").c_str(), 0755);
  ASSERT_EQ(::symlink((dot + "/ignore").c_str(), (base_ + "/xdg/git/ignore").c_str()), 0);
  ::unlink((root_ + "/.git/info/exclude").c_str());
  ASSERT_EQ(::symlink((dot + "/exclude").c_str(), (root_ + "/.git/info/exclude").c_str()), 0);
  ASSERT_EQ(::symlink((dot + "/in-tree-ignore").c_str(), (root_ + "/.gitignore").c_str()), 0);
  for (auto* f : {"secret.txt", "a.tmp", "plain", "d/b.tmp", "d/c"}) write(f, "");
  auto collected = paths(collect(root_));
  EXPECT_EQ(std::set<std::string>(collected.begin(), collected.end()), git_listing());
  EXPECT_EQ(collected, (std::vector<std::string>{".gitignore", "d/c", "plain"}));

  // A linked ~/.gitconfig names the global excludes file.
  write("gitconfig", "[core]\n\texcludesFile = ~/mine\n", 0644, dot);
  write("mine", "plain\n", 0644, base_ + "/home");
  ASSERT_EQ(::symlink((dot + "/gitconfig").c_str(), (base_ + "/home/.gitconfig").c_str()), 0);
  EXPECT_EQ(global_git_excludes_path(), base_ + "/home/mine");
  collected = paths(collect(root_));
  EXPECT_EQ(std::set<std::string>(collected.begin(), collected.end()), git_listing());
  EXPECT_EQ(collected, (std::vector<std::string>{".gitignore", "a.tmp", "d/b.tmp", "d/c"}));
}

TEST_F(WorktreeTest, OrderModesAndLinks) {
  write("b.txt", "b");
  write("a.txt", "a", 0745);
  write("a/z", "z", 0601);
  write("a/plain", "p", 0644);
  ::symlink("a", (root_ + "/link-dir").c_str());
  ::symlink("nowhere/\xff", (root_ + "/dangling").c_str());
  ::mkfifo((root_ + "/fifo").c_str(), 0644);
  write("sub/.git", "gitdir: elsewhere\n");  // a linked worktree's .git file
  write(".git/config", "");
  write("sub/x/.git/HEAD", "");
  write("sub/x/kept", "");
  auto entries = collect(root_);
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"a/plain", "a/z", "a.txt", "b.txt",
                                                      "dangling", "link-dir", "sub/x/kept"}));
  std::map<std::string, std::uint32_t> modes;
  for (const auto& e : entries) modes[e.path] = e.mode.value_or(0);
  EXPECT_EQ(modes["a/plain"], 33188u);
  EXPECT_EQ(modes["a/z"], 33261u);
  EXPECT_EQ(modes["a.txt"], 33261u);
  EXPECT_EQ(modes["link-dir"], 40960u);
  for (const auto& e : entries) {
    EXPECT_FALSE(e.delete_);
    if (e.path == "dangling") {
      auto* bytes = std::get_if<PushSourceBytes>(&e.source);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(*bytes->bytes, "nowhere/\xff");
    } else if (e.path == "a/z") {
      EXPECT_EQ(std::get<PushSourceFile>(e.source).path, root_ + "/a/z");
    }
  }
}

TEST_F(WorktreeTest, NamesThatAreNotUtf8) {
  write("n\xff", "x");
  auto entries = collect(root_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "n\xEF\xBF\xBD");
  EXPECT_EQ(std::get<PushSourceFile>(entries[0].source).path, root_ + "/n\xff");
  // A second name that converts to the same path is refused, not dropped.
  write("n\xfe", "y");
  std::vector<PushFile> out;
  auto r = collect_worktree_entries(root_, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Client error: two local paths map to the repository path \"n\xEF\xBF\xBD\" after "
            "conversion to UTF-8");
}

TEST_F(WorktreeTest, RootsAndAncestors) {
  // A root that does not exist names itself.
  std::vector<PushFile> out;
  const std::string missing = root_ + "/missing";
  auto r = collect_worktree_entries(missing, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Client error: " + missing + ": IO error for operation on " +
                                     missing + ": No such file or directory (os error 2)");
  // A root holding NUL is refused, not cut short at the NUL and walked.
  write("here", "x");
  const std::string with_nul = root_ + std::string("\0/elsewhere", 11);
  r = collect_worktree_entries(with_nul, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Client error: Git worktree root holds a NUL byte: \"" + root_ + "\\0/elsewhere\"");
  EXPECT_TRUE(out.empty());
  ::unlink((root_ + "/here").c_str());
  // A regular file as root: nothing, and no error.
  write("f", "x");
  EXPECT_TRUE(collect(root_ + "/f").empty());
  // The ignore file above the root is not read; the root's own is, with or
  // without a repository.
  write(".gitignore", "*.c\n");
  write("inner/a.c", "");
  write("inner/build/o", "");
  write("inner/.gitignore", "build/\n");
  EXPECT_EQ(paths(collect(root_ + "/inner")), (std::vector<std::string>{".gitignore", "a.c"}));
  // A root that is a link to a directory is walked as that directory.
  ::symlink((root_ + "/inner").c_str(), (base_ + "/via-link").c_str());
  EXPECT_EQ(paths(collect(base_ + "/via-link")), (std::vector<std::string>{".gitignore", "a.c"}));
  EXPECT_EQ(std::get<PushSourceFile>(collect(base_ + "/via-link/")[1].source).path,
            base_ + "/via-link/a.c");
}

TEST_F(WorktreeTest, UnreadableDirectoryStopsTheWalk) {
  write("closed/x", "");
  ::chmod(base_.c_str(), 0755);  // the walker in the child must reach the worktree
  ::chmod((root_ + "/closed").c_str(), 0);
  auto text = cloud::test_support::run_unprivileged([&] {
    std::vector<PushFile> out;
    auto r = collect_worktree_entries(root_, out);
    return r ? std::string("<ok>") : r.error().display();
  });
  ::chmod((root_ + "/closed").c_str(), 0755);
  if (!text) GTEST_SKIP() << "cannot give up root here";
  const std::string p = root_ + "/closed";
  EXPECT_EQ(*text, "Client error: " + p + ": IO error for operation on " + p + ": Permission denied (os error 13)");
}

// An ignore or config file that is a FIFO is passed over, never waited on:
// the guard writes into it what would have x.o ignored, had the walk read it.
TEST_F(WorktreeTest, IgnoreFilesThatAreFifosAreNotRead) {
  write("ignore-o", "*.o\n", 0644, base_);
  const std::pair<std::string, std::string> cases[] = {
      {root_ + "/.gitignore", "*.o\n"},
      {root_ + "/.git/info/exclude", "*.o\n"},
      {base_ + "/xdg/git/ignore", "*.o\n"},
      {base_ + "/xdg/git/config", "[core]\n\texcludesFile = " + base_ + "/ignore-o\n"},
  };
  for (const auto& [fifo, feed] : cases) {
    SCOPED_TRACE(fifo);
    write("a.c", "");
    write("x.o", "");
    write(".git/info/keep", "");
    ::mkdir((base_ + "/xdg/git").c_str(), 0755);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<cloud::testing::SpecialFile> files{{"a FIFO", fifo}};
    auto listed = cloud::testing::without_hanging(
        files, [&] { return paths(collect(root_)); }, feed, std::chrono::seconds(5));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "x.o"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "a.c"), listed.end());
    ::unlink(fifo.c_str());
  }
}

}  // namespace
