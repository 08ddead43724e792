/*
 * Prepares the context of an Image Service build and writes it as a tar archive, returning the
 * archive's size and SHA-256. The walk comes first; from it the placement decides whether the
 * Dockerfile is used from the context or injected, and the writer needs both results. While the
 * tar is written, a second thread reads the same file back and hashes it. That thread and the
 * writer share one descriptor and two atomics, the count of bytes written and the done flag.
 * Context files are opened anew for archiving, so their state is checked again at that point.
 */
#include "images/image_service/image_service_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "foundation/archive/tar_writer.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/unique_fd.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;

constexpr std::size_t kPiece = 8192;

// A system error keeps its errno; an error of another category has no such number and keeps its
// message alone.
E io_of(std::error_code ec) {
  if (ec.category() == std::system_category()) return E::os(ec.value());
  return E::io(IoError::custom(ec.message()));
}

// The real path with links and ".." resolved, or nothing when it cannot be resolved. A path with a
// NUL is refused, since realpath would stop there and resolve only the part before it.
std::optional<std::string> canonical(std::string_view path) {
  const std::string p(path);
  if (p.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether the file at `path` holds exactly `text`; unreadable counts as no.
bool file_holds(const fs::TreeRoot& root, const BuildContextEntry& entry, std::string_view text) {
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO; the S_ISREG test
  // then turns it away.
  auto opened = open_context_file(root, entry.below, O_RDONLY | O_NONBLOCK);
  if (!opened) return false;
  const fs::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != text.size())
    return false;
  std::string buf(kPiece, '\0');
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // At the end of the file the whole text must have been matched; a file that shrank after fstat
    // ends too early and counts as no.
    if (n == 0) return at == text.size();
    const auto got = static_cast<std::size_t>(n);
    // The length test comes first so that a file that grew after fstat cannot match by its
    // beginning alone.
    if (at + got > text.size() || text.substr(at, got) != std::string_view(buf.data(), got))
      return false;
    at += got;
  }
}

// The data stretches of a file with holes (SEEK_DATA / SEEK_HOLE); none when
// it has no hole or its file system cannot tell.
std::optional<std::vector<archive::SparseSegment>> data_stretches(int fd, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  std::vector<archive::SparseSegment> out;
  std::uint64_t at = 0;
  while (at < size) {
    // Each round finds the next data and the hole behind it. A file of 1048576 bytes with data at
    // 0 to 4096 and 8192 to 12288 gives {0, 4096}, {8192, 4096} and, after the loop, {1048576, 0}.
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole from here on
      return std::nullopt;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole <= data) return std::nullopt;
    // The file may have grown since its size was taken; the map stays within the size that the
    // header will state.
    const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
    if (static_cast<std::uint64_t>(data) >= end) break;
    out.push_back({static_cast<std::uint64_t>(data), end - static_cast<std::uint64_t>(data)});
    at = end;
  }
  // One stretch over the whole file means there is no hole, so the file is archived as a plain
  // one.
  if (out.size() == 1 && out[0].offset == 0 && out[0].length == size) return std::nullopt;
  // A file that ends in a hole ends its map with an empty stretch, as GNU tar does.
  if (out.empty() || out.back().offset + out.back().length < size) out.push_back({size, 0});
  return out;
}

// Copies exactly `length` bytes or fails. pread takes its own offset because the search for holes
// has moved the file position.
BuildResult<void> copy_range(archive::TarWriter& tar, int fd, const BuildContextEntry& entry,
                             std::uint64_t offset, std::uint64_t length, std::string& buf) {
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(E::os(errno));
    }
    // The header already states the size, so a file that has become shorter cannot be finished and
    // fails the archive.
    if (n == 0)
      return std::unexpected(
          E::message("Build context file changed while archiving: " + entry.local_path));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
    if (auto s = tar.write_data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s)
      return std::unexpected(io_of(s.error()));
  }
  return {};
}

BuildResult<void> append_disk_file(archive::TarWriter& tar, const fs::TreeRoot& root,
                                   const BuildContextEntry& entry) {
  auto opened = open_context_file(root, entry.below, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const fs::UniqueFd fd = std::move(*opened);
  struct stat st {};
  // Type, size and mode come from the open descriptor, so they describe the file that is read and
  // not what the walk saw earlier.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(E::os(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(E::message("Build context entry '" + entry.local_path +
                                      "' is no longer a regular file; refusing to archive it"));
  archive::TarHeader h;
  h.name = entry.relative_path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.size = static_cast<std::uint64_t>(st.st_size);
  h.mtime = st.st_mtime;
  // Only a file that occupies fewer blocks than its size can have holes.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 < h.size) {
    if (auto stretches = data_stretches(fd.get(), h.size)) {
      // In a GNU sparse entry `size` counts the stored bytes and `real_size` the file with its
      // holes. A file of 1048576 bytes with two stretches of 4096 stores 8192.
      h.type = 'S';
      h.real_size = h.size;
      h.size = 0;
      for (const auto& s : *stretches) h.size += s.length;
      h.sparse = std::move(*stretches);
    }
  }
  if (auto s = tar.begin_entry(h); !s) return std::unexpected(io_of(s.error()));
  std::string buf(64 * 1024, '\0');
  if (h.type == 'S') {
    for (const auto& stretch : h.sparse)
      if (auto s = copy_range(tar, fd.get(), entry, stretch.offset, stretch.length, buf); !s)
        return s;
  } else if (auto s = copy_range(tar, fd.get(), entry, 0, h.size, buf); !s) {
    return s;
  }
  if (auto s = tar.end_entry(); !s) return std::unexpected(io_of(s.error()));
  return {};
}

// Writes an entry from memory in pieces of at most kPiece bytes: 20000 bytes go out as 8192, 8192
// and 3616. Owner and time stay at the header's defaults.
BuildResult<void> append_bytes(archive::TarWriter& tar, std::string name, std::uint32_t mode,
                               std::string_view bytes) {
  archive::TarHeader h;
  h.name = std::move(name);
  h.mode = mode;
  h.size = bytes.size();
  if (auto s = tar.begin_entry(h); !s) return std::unexpected(io_of(s.error()));
  for (std::size_t at = 0; at < bytes.size(); at += kPiece)
    if (auto s = tar.write_data(bytes.substr(at, kPiece)); !s) return std::unexpected(io_of(s.error()));
  if (auto s = tar.end_entry(); !s) return std::unexpected(io_of(s.error()));
  return {};
}

}  // namespace

BuildResult<BuildContextWalk> walk_image_service_context(std::string_view context_dir) {
  const std::string dir(context_dir);
  struct stat st {};
  // A context that is missing or no directory counts as empty, not as an error. Such a walk has no
  // entries, so the loops that dereference walk.root do not reach it.
  if (dir.find('\0') != std::string::npos || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return BuildContextWalk{};
  return load_dockerignore_and_walk(dir);
}

// Names the context's own Dockerfile when it is in the walk and holds the plan's text. In every
// other case the plan's text is injected under the reserved path, so a doubt never fails the
// build.
DockerfilePlacement choose_dockerfile_placement(const DockerfilePlan& plan,
                                                const std::optional<std::string>& dockerfile_path,
                                                const BuildContextWalk& walk) {
  DockerfilePlacement injected{std::string(kInjectedDockerfilePath), plan.dockerfile_text};
  if (!dockerfile_path) return injected;
  auto file = canonical(*dockerfile_path);
  auto dir = canonical(plan.context_dir);
  if (!file || !dir) return injected;
  std::string prefix = *dir;
  // The slash keeps "/a/ctx2/Dockerfile" from passing as a file inside "/a/ctx". The root
  // directory already ends in one.
  if (!prefix.ends_with('/')) prefix += '/';
  if (!file->starts_with(prefix) || file->size() == prefix.size()) return injected;
  const std::string relative = file->substr(prefix.size());
  for (const BuildContextEntry& entry : walk.entries) {
    if (entry.relative_path != relative) continue;
    // The builder must see the text the plan was made from, so a file that differs from it gives
    // way to the injected text.
    if (!file_holds(*walk.root, entry, plan.dockerfile_text)) return injected;
    return DockerfilePlacement{relative, std::nullopt};
  }
  return injected;
}

namespace {

// Writes disk entries first, then the injected Dockerfile, then the in-memory files. `written`
// collects the paths so that an in-memory file cannot silently replace an earlier entry.
BuildResult<void> write_entries(archive::TarWriter& tar, const BuildContextWalk& walk,
                                const std::optional<std::string>& injected_dockerfile,
                                const std::vector<InMemoryContextFile>& in_memory) {
  std::unordered_set<std::string> written;
  for (const BuildContextEntry& entry : walk.entries) {
    if (injected_dockerfile && entry.relative_path == kInjectedDockerfilePath)
      return std::unexpected(E::message("the build context already contains " +
                                        std::string(kInjectedDockerfilePath) +
                                        ", which is reserved for the injected Dockerfile"));
    if (auto s = append_disk_file(tar, *walk.root, entry); !s)
      return std::unexpected(std::move(s.error()));
    written.insert(entry.relative_path);
  }
  if (injected_dockerfile) {
    if (auto s = append_bytes(tar, std::string(kInjectedDockerfilePath), 0644, *injected_dockerfile);
        !s)
      return std::unexpected(std::move(s.error()));
    written.insert(std::string(kInjectedDockerfilePath));
  }
  std::vector<std::pair<std::string, const InMemoryContextFile*>> files;
  files.reserve(in_memory.size());
  for (const InMemoryContextFile& f : in_memory) {
    auto path = validate_build_context_path(f.path);
    if (!path) return std::unexpected(std::move(path.error()));
    files.emplace_back(std::move(*path), &f);
  }
  // Sorting makes the archive's order independent of the order in which the caller listed the
  // files.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [path, f] : files) {
    // A failed insert catches a clash with a disk file, with the injected Dockerfile or with
    // another in-memory file.
    if (!written.insert(path).second)
      return std::unexpected(E::message("in-memory build context file '" + path +
                                        "' conflicts with another context file"));
    if (auto s = append_bytes(tar, path, f->mode & 0777, f->contents); !s)
      return std::unexpected(std::move(s.error()));
  }
  if (auto s = tar.finish(); !s) return std::unexpected(io_of(s.error()));
  return {};
}

// Hashes the archive file on a thread of its own, reading right behind the
// writer (what is read is what lies on disk), so that writing and hashing
// overlap instead of taking turns.
class TrailingDigest {
 public:
  explicit TrailingDigest(int fd) : fd_(fd), thread_([this] { run(); }) {}
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;
  ~TrailingDigest() { finish(); }

  // The release pairs with the acquire in run(): a thread that sees the new count may read that
  // many bytes.
  void wrote(std::uint64_t n) {
    written_.fetch_add(n, std::memory_order_release);
    cv_.notify_one();
  }
  // The writer is done: read on to the end of the file, then stop.
  void finish() {
    // A second call finds the thread already joined and does nothing, so result() and then the
    // destructor may both call this.
    if (!thread_.joinable()) return;
    done_.store(true, std::memory_order_release);
    cv_.notify_one();
    thread_.join();
  }
  BuildResult<ContextArchive> result() {
    // The join has to come first: error_, sha_ and hashed_ belong to the thread and have no lock
    // of their own.
    finish();
    if (error_ != 0) return std::unexpected(E::os(error_));
    const auto digest = sha_.finish();
    return ContextArchive{hashed_, codec::hex_encode(std::string_view(
                                       reinterpret_cast<const char*>(digest.data()), digest.size()))};
  }

 private:
  void run() {
    std::string buf(kPiece * 32, '\0');
    for (;;) {
      const bool done = done_.load(std::memory_order_acquire);
      const std::uint64_t ready = written_.load(std::memory_order_acquire);
      if (!done && ready <= hashed_) {
        std::unique_lock lock(m_);
        // The time-out covers a notification that came before the wait.
        cv_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      // While the writer is at work, reading stops at the reported count. With 300000 bytes ready
      // and none hashed, full reads take 262144 and then 37856. Once done, it reads until the file
      // ends.
      const std::size_t want =
          done ? buf.size()
               : static_cast<std::size_t>(std::min<std::uint64_t>(ready - hashed_, buf.size()));
      ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(hashed_));
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return;
      }
      if (n == 0) {
        if (done) return;
        error_ = EIO;  // shorter than what was written
        return;
      }
      sha_.update(buf.data(), static_cast<std::size_t>(n));
      hashed_ += static_cast<std::uint64_t>(n);
    }
  }

  int fd_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> done_{false};
  std::mutex m_;
  std::condition_variable cv_;
  crypto::Sha256 sha_;
  std::uint64_t hashed_ = 0;
  int error_ = 0;
  // Declared last because members are initialised in this order: the thread starts at once in
  // run() and uses all the others.
  std::thread thread_;
};

// The descriptor's writes, each reported to the digest once it is in the file.
class ReportingSink final : public archive::ByteSink {
 public:
  ReportingSink(int fd, TrailingDigest& digest) : inner_(fd), digest_(digest) {}
  archive::Status write(std::string_view bytes) override {
    // Counted only after the write succeeded; reporting earlier could send the digest past the end
    // of the file, which it takes for an error.
    auto s = inner_.write(bytes);
    if (s) digest_.wrote(bytes.size());
    return s;
  }

 private:
  archive::FdSink inner_;
  TrailingDigest& digest_;
};

}  // namespace

BuildResult<ContextArchive> write_image_service_context_tar(
    const BuildContextWalk& walk, const std::optional<std::string>& injected_dockerfile,
    const std::vector<InMemoryContextFile>& in_memory, int fd) {
  // Bytes left from earlier use must go, because the digest reads to the end of the file and would
  // include them.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(E::os(errno));
  // Declared before the sink and the writer, so it is destroyed after them. On an early return its
  // destructor stops and joins the thread while `fd` is still open.
  TrailingDigest digest(fd);
  ReportingSink sink(fd, digest);
  archive::TarWriter tar(sink);
  if (auto w = write_entries(tar, walk, injected_dockerfile, in_memory); !w)
    return std::unexpected(std::move(w.error()));
  return digest.result();
}

}  // namespace cloud::sdk
