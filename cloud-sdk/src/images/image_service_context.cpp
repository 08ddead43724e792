/*
 * Turns a context directory into the tar archive of a build. The walk lists the files, the
 * placement choice compares the planned Dockerfile with that list, and the writer archives the
 * disk files, then the injected Dockerfile, then the in-memory files. The choice and the writer
 * must be given the same walk, because a Dockerfile referenced in place is only there if the
 * writer archives that entry. Files can change between the walk and the archiving, so each is
 * checked again through its open descriptor.
 */
#include "images/image_service_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Codes of the system category are errno values and keep their number; for other categories only
// the message survives.
E io_of(std::error_code ec) {
  if (ec.category() == std::system_category()) return E::os(ec.value());
  return E::io(IoError::custom(ec.message()));
}

std::optional<std::string> canonical(std::string_view path) {
  const std::string p(path);
  // c_str() would end at an embedded NUL, and realpath would then resolve a different, shorter
  // path.
  if (p.find('\0') != std::string::npos) return std::nullopt;
  // Given a null buffer, realpath allocates the result, which has to be freed here once it is
  // copied. It fails for a path that does not exist.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether the file at `path` holds exactly `text`; unreadable counts as no.
bool file_holds(const std::string& path, std::string_view text) {
  // O_NOFOLLOW refuses a symbolic link as the last component. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which the regular-file check then turns down.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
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
    if (n == 0) return at == text.size();
    const auto got = static_cast<std::size_t>(n);
    // The file may grow after its size was checked. The length test comes first, so that reading
    // past the text counts as a mismatch and `at` never exceeds the text's size, where substr
    // would throw.
    if (at + got > text.size() || text.substr(at, got) != std::string_view(buf.data(), got))
      return false;
    at += got;
  }
}

BuildResult<void> append_disk_file(archive::TarWriter& tar, const BuildContextEntry& entry) {
  fs::UniqueFd fd(::open(entry.local_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(E::os(errno));
  struct stat st {};
  // The open descriptor is examined, not the path, so the type, size and mode belong to the very
  // file that is read below.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(E::os(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(E::message("Build context entry '" + entry.local_path +
                                      "' is no longer a regular file; refusing to archive it"));
  archive::TarHeader h;
  h.name = entry.relative_path;
  // Keeps the setuid, setgid and sticky bits along with the permissions; in-memory files keep only
  // the permission bits.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.size = static_cast<std::uint64_t>(st.st_size);
  h.mtime = st.st_mtime;
  if (auto s = tar.begin_entry(h); !s) return std::unexpected(io_of(s.error()));
  std::string buf(64 * 1024, '\0');
  std::uint64_t remaining = h.size;
  while (remaining > 0) {
    // The header has already promised h.size bytes, so exactly that many are written. Bytes added
    // to the file since then are left out, and a file that has shrunk fails below. A file of
    // 100000 bytes takes a full read of 65536 and then asks for 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size()));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(E::os(errno));
    }
    if (n == 0)
      return std::unexpected(
          E::message("Build context file changed while archiving: " + entry.local_path));
    remaining -= static_cast<std::uint64_t>(n);
    if (auto s = tar.write_data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s)
      return std::unexpected(io_of(s.error()));
  }
  if (auto s = tar.end_entry(); !s) return std::unexpected(io_of(s.error()));
  return {};
}

// Owner and modification time are not set, so the header's defaults stand. Empty contents write a
// header and no data.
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
  // stat follows links, so a link to a directory is accepted. The empty walk is a success, which
  // lets a build go on with only the injected Dockerfile and in-memory files.
  if (dir.find('\0') != std::string::npos || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return BuildContextWalk{};
  return load_dockerignore_and_walk(dir);
}

DockerfilePlacement choose_dockerfile_placement(const DockerfilePlan& plan,
                                                const std::optional<std::string>& dockerfile_path,
                                                const BuildContextWalk& walk) {
  DockerfilePlacement injected{std::string(kInjectedDockerfilePath), plan.dockerfile_text};
  if (!dockerfile_path) return injected;
  // Both paths are resolved, so links and ".." cannot hide where the file really lies. A
  // Dockerfile linked from the context to a place outside it is therefore injected.
  auto file = canonical(*dockerfile_path);
  auto dir = canonical(plan.context_dir);
  if (!file || !dir) return injected;
  std::string prefix = *dir;
  // Without the slash, "/ctx" would also match "/ctx2/Dockerfile". With it,
  // "/ctx/docker/Dockerfile" gives "docker/Dockerfile". The root directory already ends in one.
  if (!prefix.ends_with('/')) prefix += '/';
  if (!file->starts_with(prefix) || file->size() == prefix.size()) return injected;
  const std::string relative = file->substr(prefix.size());
  // Being below the context is not enough: a file that ".dockerignore" leaves out has no entry
  // here and ends in the injected form.
  for (const BuildContextEntry& entry : walk.entries) {
    if (entry.relative_path != relative) continue;
    if (!file_holds(entry.local_path, plan.dockerfile_text)) return injected;
    return DockerfilePlacement{relative, std::nullopt};
  }
  return injected;
}

BuildResult<ContextArchive> write_image_service_context_tar(
    const BuildContextWalk& walk, const std::optional<std::string>& injected_dockerfile,
    const std::vector<InMemoryContextFile>& in_memory, int fd) {
  // `fd` must be open for reading and writing and be seekable. Truncating does not move the
  // offset, so without the seek an earlier offset would leave a gap of zeros at the start.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(E::os(errno));
  archive::FdSink sink(fd);
  archive::TarWriter tar(sink);
  std::unordered_set<std::string> written;
  for (const BuildContextEntry& entry : walk.entries) {
    // The path is reserved only while a Dockerfile is injected; otherwise a disk file of that name
    // is archived like the others.
    if (injected_dockerfile && entry.relative_path == kInjectedDockerfilePath)
      return std::unexpected(E::message("the build context already contains " +
                                        std::string(kInjectedDockerfilePath) +
                                        ", which is reserved for the injected Dockerfile"));
    if (auto s = append_disk_file(tar, entry); !s) return std::unexpected(std::move(s.error()));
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
    // The path returned by the check, not f.path, is the one sorted, compared and archived. The
    // pointer stays valid because `in_memory` outlives this list.
    files.emplace_back(std::move(*path), &f);
  }
  // Sorting makes the order of these entries, and with it the digest, independent of the order in
  // which the caller listed them.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [path, f] : files) {
    // Fails for a path taken by a disk file, the injected Dockerfile or another in-memory file.
    // Tar allows repeated names, and on unpacking the later entry would usually replace the
    // earlier one.
    if (!written.insert(path).second)
      return std::unexpected(E::message("in-memory build context file '" + path +
                                        "' conflicts with another context file"));
    if (auto s = append_bytes(tar, path, f->mode & 0777, f->contents); !s)
      return std::unexpected(std::move(s.error()));
  }
  // Has to come before the read-back, so that the size and digest also cover the end of the
  // archive. After an error anywhere above, `fd` is left with a partial archive.
  if (auto s = tar.finish(); !s) return std::unexpected(io_of(s.error()));

  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(E::os(errno));
  crypto::Sha256 sha;
  ContextArchive out;
  std::string buf(kPiece, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(E::os(errno));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    out.size += static_cast<std::uint64_t>(n);
  }
  const auto digest = sha.finish();
  out.sha256_hex = codec::hex_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // The offset of `fd` is now at the end of the archive, so a caller that reads from the current
  // position must seek back first.
  return out;
}

}  // namespace cloud::sdk
