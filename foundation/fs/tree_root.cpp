#include "foundation/fs/tree_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace cloud::fs {

namespace {

// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a rename raced one of its ".." steps; after
// this many tries the path is resolved here instead.
constexpr int kOpenat2Tries = 4;
constexpr std::size_t kMaxLinkText = 1 << 16;

// Set once the kernel has answered that it has no openat2.
std::atomic<bool> g_no_openat2{false};

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::expected<std::string, int> read_link(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    if (text.size() >= kMaxLinkText) return std::unexpected(ENAMETOOLONG);
    text.resize(text.size() * 2);
  }
}

std::unexpected<TreeError> fail(int code, std::string link = {}) {
  return std::unexpected(TreeError{code, std::move(link)});
}

}  // namespace

std::expected<TreeRoot, int> TreeRoot::open(std::string_view dir) {
  const std::string d(dir);
  if (d.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  TreeRoot tree;
  tree.fd_.reset(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!tree.fd_.valid()) return std::unexpected(errno);
  // Kept only when it names the directory just opened.
  if (char* real = ::realpath(d.c_str(), nullptr)) {
    struct stat named {}, opened {};
    if (::stat(real, &named) == 0 && ::fstat(tree.fd_.get(), &opened) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      tree.absolute_ = real;
    std::free(real);
  }
  return tree;
}

std::expected<UniqueFd, TreeError> TreeRoot::open_below(std::string_view path, int flags,
                                                        TreeLinks links) const {
  if (path.find('\0') != std::string_view::npos) return fail(EINVAL);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string p(path);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS |
                  (links == TreeLinks::none ? RESOLVE_NO_SYMLINKS : 0);
    for (int attempt = 0; attempt < kOpenat2Tries; ++attempt) {
      const long fd = ::syscall(SYS_openat2, fd_.get(), p.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      if (err == ENOSYS) {
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      // A filter that refuses the call, or a path that leads out: resolved
      // here, which names the link and follows an absolute link that points
      // back into the tree.
      if (err == EPERM || err == EXDEV) break;
      return fail(err);
    }
  }
  return open_by_components(path, flags, links);
}

std::expected<UniqueFd, TreeError> TreeRoot::open_by_components(std::string_view path, int flags,
                                                                TreeLinks links) const {
  if (path.empty()) return fail(ENOENT);
  if (path.front() == '/') return fail(EXDEV);
  std::vector<UniqueFd> dirs;        // the directories entered below the root, innermost last
  std::vector<std::string> names;    // and their names
  std::vector<std::string> pending;  // the components still to resolve, the next one last
  const auto push = [&](std::string_view text) {
    const auto parts = split(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  };
  const auto at = [&] { return dirs.empty() ? fd_.get() : dirs.back().get(); };
  const auto below = [&](const std::string& name) {
    std::string out;
    for (const std::string& n : names) out += n + "/";
    return out + name;
  };
  // The part of an absolute link's target below the root, if it lies there.
  const auto below_root = [&](std::string_view target) -> std::optional<std::string> {
    if (absolute_.empty()) return std::nullopt;
    auto parts = split(target);
    std::size_t i = 0;
    for (std::string_view want : split(absolute_)) {
      if (want.empty()) continue;
      while (i < parts.size() && (parts[i].empty() || parts[i] == ".")) ++i;
      if (i == parts.size() || parts[i] != want) return std::nullopt;
      ++i;
    }
    std::string rest = ".";
    for (; i < parts.size(); ++i) rest += "/" + std::string(parts[i]);
    return rest;
  };

  push(path);
  int followed = 0;
  std::string through;  // the last link followed
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (dirs.empty()) return fail(EXDEV, through);
      dirs.pop_back();
      names.pop_back();
      continue;
    }
    const bool last = pending.empty();
    if (last && (flags & O_NOFOLLOW) != 0) {
      const int fd = ::openat(at(), name.c_str(), flags | O_CLOEXEC);
      if (fd < 0) return fail(errno);
      return UniqueFd(fd);
    }
    struct stat st {};
    if (::fstatat(at(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (links == TreeLinks::none || ++followed > kMaxLinks) return fail(ELOOP);
      auto target = read_link(at(), name);
      if (!target) return fail(target.error());
      through = below(name);
      if (target->empty()) return fail(ENOENT);
      if (target->front() == '/') {
        auto rest = below_root(*target);
        if (!rest) return fail(EXDEV, through);
        dirs.clear();
        names.clear();
        push(*rest);
      } else {
        push(*target);
      }
      continue;
    }
    // Opened without following: a link swapped in since the look fails here.
    if (last) {
      const int fd = ::openat(at(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(errno);
      return UniqueFd(fd);
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    const int fd = ::openat(at(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    dirs.emplace_back(fd);
    names.push_back(std::move(name));
  }
  // The path ends in the directory entered last.
  const int fd = ::openat(at(), ".", flags | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

}  // namespace cloud::fs
