/*
 * Gives the rest of the code a move-only owner of a read-only file descriptor, together with the
 * stat data taken when it was opened. A caller opens the file, then reads or seeks through the one
 * shared file position, and can finally ask whether the file has changed since the open. System
 * failures come back as IoError values built from errno, not as exceptions.
 */
#include "artifact_storage/ingest/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "foundation/fs/regular_file.h"
#include "foundation/text/quoted.h"

namespace cloud::sdk {

IoError unexpected_eof_error() { return IoError::custom("failed to fill whole buffer"); }
IoError bad_seek_error() {
  return IoError::custom("invalid seek to a negative or overflowing position");
}

Result<LocalFile> LocalFile::open(const std::string& path) {
  // The system call takes a C string, so without this check a path such as "a", NUL, "b" would
  // open the file "a".
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        ClientError::client("local path holds a NUL byte: " + text::quoted(path)));
  }
  auto opened = fs::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
  // A zero code is the helper's sign that the path is not a regular file; other codes are errno
  // values.
  if (!opened && opened.error().code != 0)
    return std::unexpected(ClientError::io(IoError::from_errno(opened.error().code)));
  if (!opened)
    return std::unexpected(
        ClientError::io(IoError::custom("not a regular file: " + text::quoted(path))));
  return LocalFile(opened->fd.release(), opened->st);
}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), st_(other.st_) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    st_ = other.st_;
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, IoError> LocalFile::unchanged_since_open() const {
  auto same = fs::unchanged_since_open(fd_, st_);
  if (!same) return std::unexpected(IoError::from_errno(same.error()));
  return *same;
}

std::expected<std::size_t, IoError> LocalFile::read_some(void* into, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

// On failure the buffer may be partly filled and the position has moved; n == 0 succeeds without
// reading.
std::expected<void, IoError> LocalFile::read_exact(void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    auto got = read_some(p, n);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::unexpected(unexpected_eof_error());
    p += *got;
    n -= *got;
  }
  return {};
}

namespace {

// An amount beyond off_t would turn into a backward seek.
std::expected<void, IoError> seek(int fd, std::uint64_t amount, int whence) {
  if (amount > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(bad_seek_error());
  }
  // lseek accepts a position past the end, so the shortfall only shows at the next read.
  if (::lseek(fd, static_cast<off_t>(amount), whence) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> LocalFile::seek_to(std::uint64_t offset) {
  return seek(fd_, offset, SEEK_SET);
}

std::expected<void, IoError> LocalFile::seek_forward(std::uint64_t count) {
  return seek(fd_, count, SEEK_CUR);
}

}  // namespace cloud::sdk
