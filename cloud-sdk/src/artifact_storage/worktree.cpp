// The worktree walk of a git push.
#include "artifact_storage/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "foundation/fs/list_directory.h"
#include "foundation/fs/regular_file.h"
#include "foundation/text/gitignore.h"
#include "foundation/text/quoted.h"
#include "foundation/text/utf8.h"

namespace cloud::sdk {

namespace {

constexpr std::uint32_t kModeFile = 0100644;
constexpr std::uint32_t kModeExecutable = 0100755;
constexpr std::uint32_t kModeLink = 0120000;

ClientError walk_error(const std::string& path, int code) {
  return ClientError::client(path + ": IO error for operation on " + path + ": " +
                             IoError::from_errno(code).text);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

enum class Links { Follow, Refuse };

// The whole file, or none when it cannot be read (a missing or unreadable
// ignore file is no reason to stop). Like git, a .gitignore inside the
// worktree is not read through a link; configuration and exclude files kept
// elsewhere and linked into place are.
std::optional<std::string> read_small_file(const std::string& path, Links links) {
  // A FIFO planted under an ignore file's name would hold the walk for ever.
  auto file = fs::open_regular_file(path, O_RDONLY | (links == Links::Refuse ? O_NOFOLLOW : 0));
  if (!file) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory, sorted bytewise; errno on failure.
std::expected<std::vector<std::string>, int> list_directory(const std::string& path, bool follow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno);
  return fs::sorted_names(fd);
}

// The ignore rules in force at one point of the walk: .gitignore files and
// info/exclude files of the directories entered, deepest last, and the
// global excludes file.
class IgnoreStack {
 public:
  IgnoreStack() {
    const std::string path = global_git_excludes_path();
    if (!path.empty())
      if (auto text = read_small_file(path, Links::Follow))
        global_ = text::GitignoreList::parse(*text, "");
  }

  // The rules of directory `local` (repository path `rel`); how many lists
  // were pushed, for leave().
  std::pair<std::size_t, std::size_t> enter(const std::string& local, const std::string& rel) {
    std::pair<std::size_t, std::size_t> pushed{0, 0};
    if (auto text = read_small_file(join(local, ".gitignore"), Links::Refuse)) {
      gitignores_.push_back(text::GitignoreList::parse(*text, rel));
      pushed.first = 1;
    }
    const std::string git_dir = join(local, ".git");
    if (is_directory(git_dir))
      if (auto text = read_small_file(join(git_dir, "info/exclude"), Links::Follow)) {
        excludes_.push_back(text::GitignoreList::parse(*text, rel));
        pushed.second = 1;
      }
    return pushed;
  }
  void leave(std::pair<std::size_t, std::size_t> pushed) {
    gitignores_.resize(gitignores_.size() - pushed.first);
    excludes_.resize(excludes_.size() - pushed.second);
  }

  // A deeper .gitignore outranks a shallower one, any .gitignore outranks
  // info/exclude, which outranks the global file.
  bool ignored(std::string_view rel, bool is_dir) const {
    for (auto it = gitignores_.rbegin(); it != gitignores_.rend(); ++it)
      if (auto v = it->match(rel, is_dir)) return *v;
    for (auto it = excludes_.rbegin(); it != excludes_.rend(); ++it)
      if (auto v = it->match(rel, is_dir)) return *v;
    if (auto v = global_.match(rel, is_dir)) return *v;
    return false;
  }

 private:
  std::vector<text::GitignoreList> gitignores_;
  std::vector<text::GitignoreList> excludes_;
  text::GitignoreList global_;
};

struct Frame {
  std::string local;     // the directory's path as the walk reached it
  std::string rel_raw;   // below the root, names as stored ("" for the root)
  std::string rel_text;  // the same, each name converted to UTF-8
  std::vector<std::string> names;
  std::size_t next = 0;
  std::pair<std::size_t, std::size_t> pushed{0, 0};
};

std::string child(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// Trims and unquotes one git config value; "~/" is the home directory.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      continue;
    }
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && (out[lead] == ' ' || out[lead] == '\t')) ++lead;
  out.erase(0, lead);
  if (out.starts_with("~/"))
    if (const char* home = std::getenv("HOME")) out = join(home, out.substr(2));
  return out;
}

// core.excludesFile of one configuration file, if set there.
std::optional<std::string> excludes_file_setting(const std::string& path) {
  auto text = read_small_file(path, Links::Follow);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('[')) {
      const std::size_t close = line.find(']');
      std::string section(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      for (auto& ch : section) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      in_core = section == "core";
      continue;
    }
    if (!in_core) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == "excludesfile") found = config_value(line.substr(eq + 1));
  }
  return found;
}

}  // namespace

std::string global_git_excludes_path() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string xdg_git;
  if (xdg && *xdg) xdg_git = join(xdg, "git");
  else if (home && *home) xdg_git = join(join(home, ".config"), "git");
  // ~/.gitconfig is read after the XDG file, so its setting wins.
  std::optional<std::string> setting;
  if (!xdg_git.empty())
    if (auto v = excludes_file_setting(join(xdg_git, "config"))) setting = v;
  if (home && *home)
    if (auto v = excludes_file_setting(join(home, ".gitconfig"))) setting = v;
  if (setting) return *setting;
  return xdg_git.empty() ? std::string() : join(xdg_git, "ignore");
}

Result<void> collect_worktree_entries(const std::string& root, std::vector<PushFile>& entries) {
  // The system calls would stop at the NUL and walk another directory.
  if (root.find('\0') != std::string::npos)
    return std::unexpected(
        ClientError::client("Git worktree root holds a NUL byte: " + text::quoted(root)));
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0) return std::unexpected(walk_error(root, errno));
  if (!S_ISDIR(root_st.st_mode)) return {};

  IgnoreStack ignores;
  std::unordered_set<std::string> seen;
  std::vector<Frame> stack;
  auto open_frame = [&](std::string local, std::string rel_raw, std::string rel_text,
                        bool follow) -> Result<void> {
    auto names = list_directory(local, follow);
    if (!names) return std::unexpected(walk_error(local, names.error()));
    Frame f{std::move(local), std::move(rel_raw), std::move(rel_text), std::move(*names), 0, {}};
    f.pushed = ignores.enter(f.local, f.rel_raw);
    stack.push_back(std::move(f));
    return {};
  };
  if (auto r = open_frame(root, "", "", true); !r) return r;

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.names.size()) {
      ignores.leave(top.pushed);
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    if (name == ".git") continue;
    std::string local = join(top.local, name);
    std::string rel_raw = child(top.rel_raw, name);
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) return std::unexpected(ClientError::io(IoError::from_errno(errno)));
    const bool dir = S_ISDIR(st.st_mode);
    if (ignores.ignored(rel_raw, dir)) continue;
    std::string rel_text = top.rel_text.empty() ? text::to_utf8_lossy(name)
                                                : top.rel_text + "/" + text::to_utf8_lossy(name);
    if (dir) {
      if (auto r = open_frame(std::move(local), std::move(rel_raw), std::move(rel_text), false); !r)
        return r;
      continue;
    }
    PushFile entry;
    if (S_ISREG(st.st_mode)) {
      entry.source = PushSourceFile{local};
      entry.mode = (st.st_mode & 0111) ? kModeExecutable : kModeFile;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlink(local.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(ClientError::io(IoError::from_errno(errno)));
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);  // the link grew since lstat
      }
      entry.source = PushSourceBytes{std::make_shared<const std::string>(std::move(target))};
      entry.mode = kModeLink;
    } else {
      continue;  // FIFOs, sockets and devices hold nothing git tracks
    }
    if (!seen.insert(rel_text).second)
      return std::unexpected(ClientError::client(
          "two local paths map to the repository path " + text::quoted(rel_text) +
          " after conversion to UTF-8"));
    entry.path = std::move(rel_text);
    entries.push_back(std::move(entry));
  }
  return {};
}

}  // namespace cloud::sdk
