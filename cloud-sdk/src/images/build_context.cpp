// Build-context collection: the ".dockerignore" rules, the iterative walk and
// the names of in-memory files.
#include "images/build_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "foundation/fs/regular_file.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/text/quoted.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;

std::string lossy(std::string_view s) { return text::to_utf8_lossy(s); }

// An empty `dir` gives the bare name, not "/name", so a relative path stays relative. "ctx" and
// "ctx/" both give "ctx/name".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// A descriptor closed when its scope ends.

struct Listed {
  std::string name;
  // Only the file type bits, so it compares directly with S_IFDIR and the like.
  mode_t type = 0;
  // Device and inode together identify a directory; the walk uses them to detect cycles and
  // replaced directories.
  dev_t dev = 0;
  ino_t ino = 0;
};

// All entries of the directory open at `fd` (taken over), in listing order,
// each with its own type (links not followed).
BuildResult<std::vector<Listed>> list_directory(int fd) {
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  // The error is saved first because close may overwrite errno.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected(E::os(err));
  }
  std::vector<Listed> items;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      int err = errno;
      if (err == 0) break;
      ::closedir(dir);
      return std::unexpected(E::os(err));
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open directory, so renaming a parent meanwhile does not matter. An
    // entry that vanishes after being listed fails the whole listing.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(dir);
      return std::unexpected(E::os(err));
    }
    items.push_back({std::string(name), st.st_mode & S_IFMT, st.st_dev, st.st_ino});
  }
  ::closedir(dir);
  return items;
}

// A FIFO swapped in after the lookup fails here rather than holding the open.
BuildResult<std::string> read_whole_file(const std::string& path) {
  auto opened = fs::open_regular_file(path);
  // A code of 0 means a refusal without a system error, which has only its text to report.
  if (!opened && opened.error().code != 0) return std::unexpected(E::os(opened.error().code));
  if (!opened) return std::unexpected(E::io(IoError::custom(opened.error().text())));
  const fs::UniqueFd& fd = opened->fd;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(E::os(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string os_text(const E& e) {
  // "IO error: " is the wrapper's; a problem line carries the system's text.
  if (auto* io = std::get_if<IoError>(&e.payload())) return io->text;
  return e.text();
}

}  // namespace

// The order of the steps matters: line end, byte order mark, UTF-8 check, comment, trailing
// blanks, prefixes, then the trailing slash. "!/build/" ends up negated, anchored and
// directory-only, with the glob "build".
BuildResult<ContextIgnoreMatcher> ContextIgnoreMatcher::compile(std::string_view contents,
                                                                std::string_view file_name) {
  ContextIgnoreMatcher m;
  std::string problems;
  auto problem = [&](std::string text) {
    if (!problems.empty()) problems += '\n';
    problems += text;
  };
  std::size_t pos = 0;
  std::uint64_t number = 0;
  while (pos < contents.size()) {
    std::size_t lf = contents.find('\n', pos);
    std::string_view line = lf == std::string_view::npos ? contents.substr(pos)
                                                         : contents.substr(pos, lf - pos);
    pos = lf == std::string_view::npos ? contents.size() : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The count includes blank and comment lines, so messages give the line's real position,
    // starting from 1. Only the first line can carry a byte order mark.
    if (++number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (!text::is_valid_utf8(line)) {
      problem(std::string(file_name) + ": line " + std::to_string(number) +
              ": stream did not contain valid UTF-8");
      // Bad UTF-8 ends the reading, whereas a bad glob is noted and the next line is tried. Both
      // make the compilation fail in the end.
      break;
    }
    if (line.starts_with('#')) continue;
    // A final backslash and space is an escaped space belonging to the name, so such a line is not
    // trimmed.
    if (!line.ends_with("\\ ")) line = text::trim_white_space_end(line);
    if (line.empty()) continue;
    std::string glob(line);
    Pattern p{text::Glob{}, false, false};
    bool anchored = false;
    // The backslash makes the next character literal: "\!a" is a rule for the name "!a", not a
    // negation of "a".
    if (glob.starts_with("\\!") || glob.starts_with("\\#")) {
      glob.erase(0, 1);
    } else {
      if (glob.starts_with('!')) {
        p.negated = true;
        glob.erase(0, 1);
      }
      if (glob.starts_with('/')) {
        anchored = true;
        glob.erase(0, 1);
      }
    }
    if (glob.ends_with('/')) {
      p.directory_only = true;
      glob.pop_back();
    }
    if (!anchored && glob.find('/') == std::string::npos) glob.insert(0, "**/");
    auto compiled = text::Glob::compile(glob);
    if (!compiled) {
      problem(std::string(file_name) + ": line " + std::to_string(number) +
              ": error parsing glob '" + std::string(line) + "': " + compiled.error());
      continue;
    }
    p.glob = std::move(*compiled);
    m.patterns_.push_back(std::move(p));
  }
  // One problem is enough to discard the rules that did compile, so a build never runs with part
  // of them.
  if (!problems.empty())
    return std::unexpected(E::message("failed to parse " + std::string(file_name) + ": " + problems));
  return m;
}

BuildResult<std::optional<ContextIgnoreMatcher>> ContextIgnoreMatcher::load(
    std::string_view context_dir) {
  const std::string path = join_path(context_dir, ".dockerignore");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::optional<ContextIgnoreMatcher>{};
  const std::string shown = lossy(path);
  // If the file disappears after the check above, this is an error and not a context without
  // rules.
  auto contents = read_whole_file(path);
  if (!contents)
    return std::unexpected(
        E::message("failed to parse " + shown + ": " + shown + ": " + os_text(contents.error())));
  auto m = compile(*contents, shown);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<ContextIgnoreMatcher>(std::move(*m));
}

bool ContextIgnoreMatcher::ignores(std::string_view relative, bool is_dir) const {
  // The last matching rule wins, so the search runs backwards and stops at the first hit. With
  // "*.log" then "!keep.log", "keep.log" meets the negated rule and is kept, while "a.log" falls
  // through to the first rule and is ignored.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_dir) continue;
    if (it->glob.matches(relative)) return !it->negated;
  }
  return false;
}

bool is_context_path_ignored(std::string_view context_dir, std::string_view path, bool is_dir,
                             const std::optional<ContextIgnoreMatcher>& matcher) {
  if (!matcher) return false;
  std::string prefix(context_dir);
  // The closing slash keeps "/ctx2/a" from passing as a path below "/ctx".
  if (!prefix.ends_with('/')) prefix += '/';
  // The context directory itself and paths outside it are not subject to the rules.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
  std::string_view relative = path.substr(prefix.size());
  while (relative.ends_with('/')) relative.remove_suffix(1);
  return matcher->ignores(relative, is_dir);
}

BuildResult<std::string> validate_build_context_path(std::string_view path) {
  const std::string shown = lossy(path);
  const auto not_relative = [&] {
    return std::unexpected(E::message(
        "Build context path must be relative and cannot contain '.' or '..': " + shown));
  };
  // A leading "./" is refused, but a "." further in is merely dropped: "a/./b" gives "a/b".
  if (path.starts_with('/') || path == "." || path.starts_with("./")) return not_relative();
  // A NUL would cut the name short in the archive header.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(E::message("Build context path cannot contain NUL: " + shown));
  std::string out;
  std::size_t start = 0;
  // After the last component `start` becomes size + 1, which ends the loop. The "<=" lets "a/"
  // yield a final empty component, which is skipped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view comp = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return not_relative();
    if (!text::is_valid_utf8(comp))
      return std::unexpected(E::message("Build context path is not valid UTF-8: " + shown));
    if (!out.empty()) out += '/';
    out += comp;
  }
  if (out.empty()) return std::unexpected(E::message("Build context path cannot be empty"));
  return out;
}

// Uses a stack of its own instead of recursion, so deep trees do not exhaust the call stack. A
// frame holds a finished listing and no open descriptor, so depth does not use up descriptors
// either.
BuildResult<BuildContextWalk> load_dockerignore_and_walk(std::string_view context_dir) {
  // The system would take the name only up to the zero byte: another directory.
  if (context_dir.find('\0') != std::string_view::npos)
    return std::unexpected(
        E::message("Build context directory contains a NUL byte: " + lossy(context_dir)));
  auto matcher = ContextIgnoreMatcher::load(context_dir);
  if (!matcher) return std::unexpected(std::move(matcher.error()));

  struct Frame {
    std::string local;
    std::string relative;  // raw bytes, "" for the context directory
    std::vector<Listed> items;
    std::size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  BuildContextWalk walk;
  // Keeps the index of the first file with a name, so that a clash can report both local paths.
  std::unordered_map<std::string, std::size_t> by_name;  // archive name -> entry

  const std::string root(context_dir);
  auto tree = fs::TreeRoot::open(root);
  if (!tree) return std::unexpected(E::os(tree.error()));
  // Shared so that it can outlive the walk: later opens start from this same directory, even if
  // its path has since come to mean another.
  walk.root = std::make_shared<const fs::TreeRoot>(std::move(*tree));
  auto root_fd = open_context_file(*walk.root, ".", O_RDONLY | O_DIRECTORY);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  struct stat root_st {};
  if (::fstat(root_fd->get(), &root_st) != 0) return std::unexpected(E::os(errno));
  // list_directory closes the descriptor whatever happens, so the fstat above has to come first.
  auto root_items = list_directory(root_fd->release());
  if (!root_items) return std::unexpected(std::move(root_items.error()));
  std::vector<Frame> stack;
  stack.push_back({root, "", std::move(*root_items), 0, root_st.st_dev, root_st.st_ino});

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before the entry is handled, so every `continue` makes progress. The
    // entry is copied, and `top` is not used after the push_back below, which may move the frames.
    const Listed item = top.items[top.next++];
    std::string relative = top.relative.empty() ? item.name : top.relative + "/" + item.name;
    std::string local = join_path(top.local, item.name);
    const bool is_dir = item.type == S_IFDIR;
    // An ignored directory is not entered, so a later rule cannot bring back its contents:
    // "build/" with "!build/keep" still leaves out build/keep.
    if (matcher->has_value() && (*matcher)->ignores(relative, is_dir)) continue;
    if (is_dir) {
      // The stack holds exactly the ancestors of this entry, so meeting the same directory in
      // another branch is not taken for a cycle.
      for (const Frame& f : stack)
        if (f.dev == item.dev && f.ino == item.ino)
          return std::unexpected(E::io(IoError::custom(
              "directory cycle: " + lossy(local) + " is its own ancestor " + lossy(f.local))));
      auto fd = open_context_file(*walk.root, relative, O_RDONLY | O_DIRECTORY);
      if (!fd) return std::unexpected(std::move(fd.error()));
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0) return std::unexpected(E::os(errno));
      // Listing and opening are separate steps. The comparison makes sure that the opened
      // directory is the one which the rules and the cycle check were applied to.
      if (st.st_dev != item.dev || st.st_ino != item.ino)
        return std::unexpected(E::io(
            IoError::custom("directory " + lossy(local) + " was replaced while walking")));
      auto items = list_directory(fd->release());
      if (!items) return std::unexpected(std::move(items.error()));
      stack.push_back({std::move(local), std::move(relative), std::move(*items), 0, st.st_dev,
                       st.st_ino});
    } else if (item.type == S_IFREG) {
      std::string name = lossy(relative);
      // The key is the lossy name: two files whose names differ only in an invalid byte, such as
      // 0xFE and 0xFF, get the same key and clash.
      auto [it, fresh] = by_name.emplace(name, walk.entries.size());
      if (!fresh)
        // Quoted with their bytes shown: as lossy text both would read alike.
        return std::unexpected(E::message(
            "Build context files " + text::quoted(walk.entries[it->second].local_path) + " and " +
            text::quoted(local) + " both map to the archive name '" + name + "'"));
      walk.entries.push_back({std::move(local), std::move(name), std::move(relative)});
    } else if (item.type == S_IFLNK) {
      // Links are reported to the caller; sockets, FIFOs and devices are left out without a
      // record.
      walk.skipped_symlinks.push_back(lossy(relative));
    }
  }
  return walk;
}

BuildResult<CollectedBuildContext> collect_build_context_files(std::string_view context_dir) {
  auto walk = load_dockerignore_and_walk(context_dir);
  if (!walk) return std::unexpected(std::move(walk.error()));
  CollectedBuildContext out;
  out.files.reserve(walk->entries.size());
  for (auto& entry : walk->entries) {
    // O_PATH gives a descriptor good enough for fstat without opening the contents, so it needs no
    // read permission on the file and cannot block on a FIFO.
    auto fd = open_context_file(*walk->root, entry.below, O_PATH);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(E::os(errno));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(E::message(
          "Build context entry '" + lossy(entry.local_path) +
          "' is no longer a regular file (it may have been replaced by a symlink while "
          "preparing the archive); refusing to follow it"));
    // The size is that of this moment, not of the walk. The entry is moved only here, since the
    // error above still needs its path.
    out.files.push_back({std::move(entry), static_cast<std::uint64_t>(st.st_size)});
  }
  out.skipped_symlinks = std::move(walk->skipped_symlinks);
  // Moved after the loop, which opens every entry through it.
  out.root = std::move(walk->root);
  return out;
}

BuildResult<fs::UniqueFd> open_context_file(const fs::TreeRoot& root, std::string_view below,
                                            int flags) {
  auto fd = root.open_below(below, flags | O_NOFOLLOW, fs::TreeLinks::none);
  if (!fd) return std::unexpected(E::os(fd.error().code));
  return std::move(*fd);
}

// Compares normalised text, so `disk_paths` must hold names in the form of relative_path. "a//b"
// and "a/./b" both conflict with a collected "a/b".
BuildResult<std::string> merge_in_memory_context_file(
    const InMemoryContextFile& file, const std::unordered_set<std::string>& disk_paths,
    std::string_view context_dir) {
  auto normalised = validate_build_context_path(file.path);
  if (!normalised) return normalised;
  if (disk_paths.contains(*normalised))
    return std::unexpected(E::message("In-memory build context file '" + *normalised +
                                      "' conflicts with a file in " + lossy(context_dir)));
  return normalised;
}

}  // namespace cloud::sdk
