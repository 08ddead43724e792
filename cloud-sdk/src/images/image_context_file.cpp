/*
 * Turns a list of image build operations into Dockerfile text and packs that text, together with
 * the local files the operations name, into a gzip tar archive. Sources go through one archiver,
 * which resolves each path below the current directory, follows links that stay inside it, and
 * streams entries into the tar writer. Directories are walked with an explicit stack that catches
 * cycles and limits repeated walks. The first failure ends the archive with a text message, so the
 * output is complete only when the write reports success.
 */
#include "images/image_context_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "core/client_error.h"
#include "foundation/archive/gzip.h"
#include "foundation/archive/tar_writer.h"
#include "foundation/fs/list_directory.h"
#include "foundation/fs/tree_root.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/json/record.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

namespace {

using Fail = std::unexpected<std::string>;
using Step = std::expected<void, std::string>;

constexpr std::string_view kGitHost = "github.com";
constexpr int kGzipLevel = 6;
constexpr std::size_t kReadSize = 256 * 1024;
// Links are followed, so links that fan out reach one directory by many
// routes, and each route walks it again: a few dozen links can ask for
// billions of entries. A tree linked from a few places stays well below this.
constexpr unsigned kMaxDirectoryWalks = 16;

std::string os_text(int code) { return IoError::from_errno(code).text; }

// System error codes get the same wording as failures taken from errno; other categories supply
// their own message.
std::string status_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return os_text(ec.value());
  return ec.message();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Compares whole components: "repo/.git/config" matches, while ".github/ci" and "repo.git" do not.
bool has_git_component(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    if (path.substr(0, slash) == ".git") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The archive name of a source: "." and empty components dropped; absolute
// names and ".." refused so nothing can unpack outside the context.
std::expected<std::string, std::string> entry_name(std::string_view source) {
  if (source.starts_with('/'))
    return Fail("archive entry names must be relative paths: " + std::string(source));
  // The name is rebuilt from the parts that are kept, so "./src//app/" becomes "src/app". A source
  // of "." gives an empty name, which stands for the context root.
  std::string out;
  std::string_view rest = source;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..")
      return Fail("archive entry names must not contain '..': " + std::string(source));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string join_local(const std::string& dir, std::string_view child) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += child;
  return out;
}

// What a path below the current directory leads to, links followed while
// they stay inside it; `fd` is an O_PATH descriptor of it.
struct Item {
  fs::UniqueFd fd;
  struct stat st {};
};

// An inode number is unique only within its device, so both must agree.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The sources live in the current directory's tree and are read only there:
// every path is resolved from that directory's descriptor, so no link, not
// even one swapped in meanwhile, leads the archive to a file outside.
class SourceArchiver {
 public:
  explicit SourceArchiver(archive::TarWriter& tar) : tar_(tar), buf_(kReadSize, '\0') {}

  // `missing_ok`: nothing at the source is no error (an ADD source).
  Step add_source(const std::string& source, bool missing_ok) {
    // A C string ends at its first zero byte, so the system would look at a shorter path than the
    // one given. Such a source must reach neither stat nor the lookup.
    const bool nul = source.find('\0') != std::string::npos;
    auto name = entry_name(source);
    if (!name) {
      // A missing ADD source is skipped before its name is judged.
      struct stat st {};
      if (missing_ok && !nul && ::stat(source.c_str(), &st) != 0 &&
          (errno == ENOENT || errno == ENOTDIR))
        return {};
      return Fail(std::move(name.error()));
    }
    if (nul) return Fail("path contains a NUL byte: " + source);
    // The source as written is looked up, while the cleaned name is used only inside the archive.
    auto item = look_up(source);
    if (!item) {
      const int code = item.error().code;
      if (missing_ok && (code == ENOENT || code == ENOTDIR)) return {};
      return Fail(failure_text(item.error(), source, "getting metadata for"));
    }
    if (S_ISDIR(item->st.st_mode)) return add_tree(source, *name, *item);
    return add_item(source, *name, *item);
  }

 private:
  // One directory being walked. `local` is the path to open and `name` the path in the archive:
  // for the source "./web" they start as "./web" and "web". Device and inode identify the
  // directory whichever route led to it.
  struct Frame {
    std::string local;
    std::string name;
    std::vector<std::string> children;
    std::size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  static std::string failure_text(const fs::TreeError& e, const std::string& local,
                                  std::string_view doing) {
    // EXDEV is how a lookup reports a path that would leave the tree. The message names the link
    // responsible when it is known, otherwise the path itself.
    if (e.code == EXDEV)
      return "symbolic link " + (e.link.empty() ? local : e.link) +
             " leads outside the current directory";
    return os_text(e.code) + " when " + std::string(doing) + " " + local;
  }

  std::expected<Item, fs::TreeError> look_up(const std::string& local) {
    // Opened once and kept, so the sources of one archive resolve from the same directory. The
    // other methods use `tree_` without a test and rely on a lookup having come first.
    if (!tree_) {
      auto tree = fs::TreeRoot::open(".");
      if (!tree) return std::unexpected(fs::TreeError{tree.error(), {}});
      tree_.emplace(std::move(*tree));
    }
    // O_PATH gives a handle for metadata without opening the contents, so an unreadable file can
    // be examined and a FIFO does not block.
    auto fd = tree_->open_below(local, O_PATH, fs::TreeLinks::inside);
    if (!fd) return std::unexpected(std::move(fd.error()));
    Item item{std::move(*fd), {}};
    if (::fstat(item.fd.get(), &item.st) != 0) return std::unexpected(fs::TreeError{errno, {}});
    return item;
  }

  Step tar_step(archive::Status s) {
    if (!s) return Fail(status_text(s.error()));
    return {};
  }

  static std::expected<std::vector<std::string>, std::string> list(const Item& dir_item,
                                                                   const std::string& local) {
    const auto failed = [&](int err) { return Fail(os_text(err) + " when reading directory " + local); };
    // An O_PATH descriptor cannot be read, so the directory is opened again through it. Using "."
    // instead of the path lists the very directory that was looked up, even if the path now leads
    // elsewhere.
    const int fd = ::openat(dir_item.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    auto names = fs::sorted_names(fd);
    if (!names) return failed(names.error());
    return std::move(*names);
  }

  // The last link on the way to `local`, or "" when there is none.
  std::string last_link(std::string_view local) const {
    while (!local.empty()) {
      // O_NOFOLLOW with O_PATH opens a final link itself instead of its target. Dropping one
      // component per turn tests "a/b/c", then "a/b", then "a".
      auto fd = tree_->open_below(local, O_PATH | O_NOFOLLOW, fs::TreeLinks::inside);
      struct stat st {};
      if (fd && ::fstat(fd->get(), &st) == 0 && S_ISLNK(st.st_mode)) return std::string(local);
      const std::size_t slash = local.rfind('/');
      local = local.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
    return {};
  }

  // The directory and everything below it, depth first in name order.
  Step add_tree(const std::string& local, const std::string& name, const Item& item) {
    std::vector<Frame> stack;
    struct Walks {
      unsigned count = 0;
      std::string first;  // the route of the first walk
    };
    // Counts belong to one source; another source starts again from zero.
    std::map<std::pair<dev_t, ino_t>, Walks> walks;
    const auto enter = [&](const std::string& dir_local, const std::string& dir_name,
                           const Item& dir) -> Step {
      // Links are followed, so a link back up the tree would never end.
      for (const Frame& f : stack)
        if (f.dev == dir.st.st_dev && f.ino == dir.st.st_ino)
          return Fail("directory cycle: " + dir_local + " is its own ancestor " + f.local);
      // Keyed by directory, not path, so different routes to the same place share one count.
      // Sixteen walks are allowed and the seventeenth fails.
      Walks& w = walks[{dir.st.st_dev, dir.st.st_ino}];
      if (w.count == 0) w.first = dir_local;
      if (++w.count > kMaxDirectoryWalks) {
        // Only one route is free of links: this one or the first.
        std::string link = last_link(dir_local);
        if (link.empty()) link = last_link(w.first);
        return Fail("directory " + dir_local + " would be walked more than " +
                    std::to_string(kMaxDirectoryWalks) + " times" +
                    (link.empty() ? "" : " through symbolic links such as " + link));
      }
      // The context root has an empty name and gets no entry of its own; its children are stored
      // at the top level.
      if (!dir_name.empty()) {
        archive::TarHeader h;
        h.name = dir_name + "/";
        // Keeps the permission bits with setuid, setgid and sticky; the file type goes in the
        // header's own type field.
        h.mode = dir.st.st_mode & 07777;
        h.uid = dir.st.st_uid;
        h.gid = dir.st.st_gid;
        h.mtime = dir.st.st_mtime;
        h.type = '5';
        if (auto s = tar_step(tar_.append(h, {})); !s) return s;
      }
      auto children = list(dir, dir_local);
      if (!children) return Fail(std::move(children.error()));
      stack.push_back({dir_local, dir_name, std::move(*children), 0, dir.st.st_dev, dir.st.st_ino});
      return {};
    };
    if (auto s = enter(local, name, item); !s) return s;
    while (!stack.empty()) {
      Frame& top = stack.back();
      // A finished directory leaves the stack only here, after its last child has been walked
      // completely. The stack therefore holds exactly the ancestors of the next entry, which the
      // cycle test depends on.
      if (top.next == top.children.size()) {
        stack.pop_back();
        continue;
      }
      // Copied rather than referenced: entering a subdirectory pushes onto the stack, which may
      // move the frames and leave `top` dangling.
      const std::string child = top.children[top.next++];
      const std::string child_local = join_local(top.local, child);
      const std::string child_name = top.name.empty() ? child : top.name + "/" + child;
      // Resolved from the root again: a link below the source is followed
      // only while it stays inside.
      auto found = look_up(child_local);
      if (!found) return Fail(failure_text(found.error(), child_local, "getting metadata for"));
      Step s = S_ISDIR(found->st.st_mode) ? enter(child_local, child_name, *found)
                                          : add_item(child_local, child_name, *found);
      if (!s) return s;
    }
    return {};
  }

  Step add_item(const std::string& local, const std::string& name, const Item& item) {
    const struct stat& looked = item.st;
    archive::TarHeader h;
    h.name = name;
    // A FIFO is stored as a header alone. It is not opened, since reading it would wait for a
    // writer.
    if (S_ISFIFO(looked.st_mode)) {
      h.mode = looked.st_mode & 07777;
      h.uid = looked.st_uid;
      h.gid = looked.st_gid;
      h.mtime = looked.st_mtime;
      h.type = '6';
      return tar_step(tar_.append(h, {}));
    }
    if (!S_ISREG(looked.st_mode)) return Fail("unsupported file type: " + local);
    // The path is opened anew for reading and may have been replaced since the lookup. O_NONBLOCK
    // keeps a FIFO put there from hanging the open, and O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    auto fd = tree_->open_below(local, O_RDONLY | O_NONBLOCK | O_NOCTTY, fs::TreeLinks::inside);
    if (!fd) return Fail(failure_text(fd.error(), local, "opening"));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Fail(os_text(errno) + " when getting metadata for " + local);
    // Confirms that the descriptor is the regular file that was looked up, before anything is
    // written for it.
    if (!S_ISREG(st.st_mode) || !same_file(st, looked))
      return Fail("file changed while being archived: " + local);
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    // The size comes from the opened descriptor, not the earlier lookup, and fixes how many bytes
    // the entry must hold.
    h.size = static_cast<std::uint64_t>(st.st_size);
    h.mtime = st.st_mtime;
    h.type = '0';
    if (auto s = tar_step(tar_.begin_entry(h)); !s) return s;
    std::uint64_t remaining = h.size;
    while (remaining > 0) {
      // Reads stop at the promised size, so data appended meanwhile is left out. A 600 KiB file
      // takes at least three reads, of 256, 256 and 88 KiB when each is full.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf_.size()));
      ssize_t n = ::read(fd->get(), buf_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(os_text(errno) + " when reading " + local);
      }
      // The header already promised the size; a shorter file cannot be stored.
      if (n == 0) return Fail("file changed size while being archived: " + local);
      remaining -= static_cast<std::uint64_t>(n);
      auto s = tar_step(tar_.write_data(std::string_view(buf_.data(), static_cast<std::size_t>(n))));
      if (!s) return s;
    }
    return tar_step(tar_.end_entry());
  }

  archive::TarWriter& tar_;
  std::string buf_;
  std::optional<fs::TreeRoot> tree_;  // the current directory, opened at the first source
};

}  // namespace

json::Result<std::vector<ImageBuildOperation>> parse_image_build_operations(std::string_view text) {
  return json::read<std::vector<ImageBuildOperation>>(text);
}

// The result begins with a space so it can follow the keyword directly: chown=app gives "
// --chown=app". Without options it is empty and leaves no stray space.
std::string format_operation_options(const std::map<std::string, std::string>& options) {
  if (options.empty()) return {};
  std::vector<std::string> parts;
  parts.reserve(options.size());
  // std::map keeps its keys in byte order already.
  for (const auto& [key, value] : options) parts.push_back("--" + key + "=" + value);
  return " " + join(parts, " ");
}

std::string render_operation_lines(const ImageBuildOperation& op, std::string_view options_text) {
  const std::string o(options_text);
  switch (op.op) {
    case ImageBuildOperationKind::RUN: {
      std::vector<std::string> lines;
      lines.reserve(op.args.size());
      // Each argument is a command of its own and repeats the options, so two arguments give two
      // RUN lines.
      for (const std::string& a : op.args) lines.push_back("RUN" + o + " " + a);
      return join(lines, "\n");
    }
    case ImageBuildOperationKind::ENV: {
      std::string value = op.args.size() < 2 ? join(op.args, " ")
                                             : op.args[0] + "=\"" + op.args[1] + "\"";
      return "ENV" + o + " " + value;
    }
    case ImageBuildOperationKind::COPY:
    case ImageBuildOperationKind::ADD:
      break;
  }
  return std::string(display(op.op)) + o + " " + join(op.args, " ");
}

// A version that brings its own operator, such as ">=1.4", follows the package name as it is; a
// bare "1.4" is pinned with "==".
std::string sdk_package_spec(std::string_view sdk_version) {
  static constexpr std::string_view kOperators[] = {"~=", ">=", "<=", "!=", "=="};
  const std::string_view head = sdk_version.substr(0, 2);
  for (std::string_view op : kOperators)
    if (head == op) return "quillmarsh" + std::string(sdk_version);
  return "quillmarsh==" + std::string(sdk_version);
}

std::string render_image_dockerfile(std::string_view base_image, std::string_view sdk_version,
                                    const std::vector<ImageBuildOperation>& operations) {
  std::vector<std::string> lines;
  lines.reserve(operations.size() + 5);
  lines.push_back("FROM " + std::string(base_image));
  lines.emplace_back("WORKDIR /app");
  lines.emplace_back("ENV PIP_BREAK_SYSTEM_PACKAGES=1");
  for (const ImageBuildOperation& op : operations)
    lines.push_back(render_operation_lines(op, format_operation_options(op.options)));
  // Placed after the operations, so they run as the base image's user while the install below has
  // root's rights.
  lines.emplace_back("USER root");
  // The closing test makes the build fail when the install leaves no executable at that path,
  // instead of producing an image without it.
  lines.push_back(
      "RUN PIP_USER=false python3 -m pip install --break-system-packages --force-reinstall "
      "--no-cache-dir " +
      sdk_package_spec(sdk_version) + " && test -x /usr/local/bin/function-executor");
  return join(lines, "\n");
}

// A source that does not parse as a URL counts as local. The character before the suffix must be a
// dot, so "api.github.com" matches and "notgithub.com" does not.
bool is_remote_add_source(std::string_view source) {
  auto u = url::Url::parse(source);
  if (!u) return false;
  const std::string_view scheme = u->scheme();
  if (scheme == "https" || scheme == "http" || scheme == "git") return true;
  const std::string_view host = u->hostname();
  return host == kGitHost ||
         (host.size() > kGitHost.size() && host.ends_with(kGitHost) &&
          host[host.size() - kGitHost.size() - 1] == '.');
}

std::expected<void, std::string> write_image_context_archive(
    int fd, const std::vector<ImageBuildOperation>& operations, std::string_view dockerfile) {
  // The writers are chained: tar bytes pass through gzip into the descriptor.
  archive::FdSink file(fd);
  archive::GzipWriter gz(file, kGzipLevel);
  archive::TarWriter tar(gz);
  SourceArchiver sources(tar);
  for (const ImageBuildOperation& op : operations) {
    if (op.args.empty()) continue;
    const std::string& source = op.args.front();
    if (op.op == ImageBuildOperationKind::COPY) {
      if (auto s = sources.add_source(source, false); !s) return s;
    } else if (op.op == ImageBuildOperationKind::ADD) {
      // Remote sources and paths with a ".git" component are not packed; their ADD line still
      // appears in the rendered Dockerfile.
      if (is_remote_add_source(source) || has_git_component(source)) continue;
      if (auto s = sources.add_source(source, true); !s) return s;
    }
  }
  archive::TarHeader h;
  h.name = "Dockerfile";
  h.mode = 0644;
  h.size = dockerfile.size();
  h.type = '0';
  auto done = [](archive::Status s) -> Step {
    if (!s) return Fail(status_text(s.error()));
    return {};
  };
  // The Dockerfile goes in last. Unpacking normally lets a later entry replace an earlier one of
  // the same name, so a source file called "Dockerfile" does not displace it.
  if (auto s = done(tar.append(h, dockerfile)); !s) return s;
  // The tar end must be written before gzip closes its stream; in the other order it would have
  // nowhere to go.
  if (auto s = done(tar.finish()); !s) return s;
  return done(gz.finish());
}

}  // namespace cloud::sdk
