// Packing, uploading and unpacking the build context of a builder sandbox.
#include "images/context_archive.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "foundation/archive/gzip.h"
#include "foundation/archive/tar_writer.h"
#include "foundation/runtime/channel.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/text/utf8.h"
#include "images/builder_commands.h"
#include "images/builder_reach.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;

// Packs a build context into a gzip-compressed tar in a local temporary file, uploads it to the
// builder sandbox and unpacks it there. create_build_context_archive gathers directory files and
// in-memory files, checks them for clashes and writes them through a tar writer, a gzip writer and
// a descriptor sink, stacked in that order. upload_build_context_to_builder calls it, streams the
// file in a separate task, runs tar remotely and deletes the remote copy. LocalContextArchive owns
// the descriptor and the path together, so the local file goes away with the object on success and
// on early return.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Read size while archiving a file.
constexpr std::size_t kArchiveReadSize = 8192;
// Without a percent rise, a progress line after this many bytes.
constexpr std::uint64_t kArchiveProgressBytes = 64ull << 20;
// Skipped symlinks beyond this number are counted in the status line but not named.
constexpr std::size_t kSymlinksNamed = 10;
constexpr std::uint64_t kUploadProgressStep = 10;

// Compares before adding, so the sum cannot wrap: with b = 5, an a of kMax - 3 exceeds kMax - 5
// and the result is kMax.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The test for zero comes first because it guards the division.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMax / b ? kMax : a * b;
}
// Multiplies before dividing, since integer division first would give 0 for any partial amount: 1
// of 3 gives 100 / 3 = 33. An empty total counts as finished and also avoids dividing by zero.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : mul_sat(done, 100) / total;
}

// File names on disk can be any bytes; messages get a UTF-8 form, while the archive keeps the
// original name.
std::string lossy(std::string_view s) { return text::to_utf8_lossy(s); }

void status(const BuildProgressSink& sink, std::string message) {
  emit_build_event(sink, BuildEvent::status(std::move(message)));
}

// 50 of 200 bytes reads as 25%. The byte count shown is capped at the total.
void report(std::string_view what, std::uint64_t done, std::uint64_t total,
            const BuildProgressSink& sink) {
  status(sink, std::string(what) + ": " + std::to_string(percent_of(done, total)) + "% (" +
                   format_byte_size(std::min(done, total)) + " / " + format_byte_size(total) + ")");
}

// System errors keep their number; from other categories only the text survives.
E io_of(std::error_code ec) {
  if (ec.category() == std::system_category()) return E::os(ec.value());
  return E::io(IoError::custom(ec.message()));
}


std::string temp_dir() {
  // An empty TMPDIR is treated like an unset one.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

}  // namespace

// Creates a uniquely named file by trying: each round draws six random characters and attempts an
// exclusive create. A name already taken leads to another round, up to 100; any other error ends
// the search at once.
BuildResult<LocalContextArchive> create_local_archive(std::string_view prefix,
                                                      std::string_view suffix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string dir = temp_dir();
  if (!dir.ends_with('/')) dir += '/';
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return std::unexpected(E::os(errno));
    std::string path = dir + std::string(prefix);
    // Maps a byte to one of 62 characters, for instance 200 % 62 = 14, which is 'O'.
    for (unsigned char r : random) path += kAlphabet[r % kAlphabet.size()];
    path += suffix;
    // O_EXCL makes the create itself the test for a free name, with no gap between checking and
    // creating, and it does not follow an existing symlink. Mode 0600 keeps the context from other
    // users. Reading is needed as well as writing because the upload reads through a duplicate of
    // this descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return LocalContextArchive(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(E::os(errno));
  }
  return std::unexpected(E::os(EEXIST));
}

namespace {

// done holds the bytes of completed files; on_read adds the running count of the current one on
// top without storing it. The last_ members remember the latest printed line.
struct ArchiveProgress {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t last_percent = 0;
  std::uint64_t last_reported = 0;
  const BuildProgressSink& sink;

  // After `read_count` bytes of the current file.
  void on_read(std::uint64_t read_count) {
    // Capped because the total was summed during the directory walk and a file may have grown
    // since.
    std::uint64_t processed = std::min(total, add_sat(done, read_count));
    std::uint64_t percent = percent_of(processed, total);
    std::uint64_t since = processed > last_reported ? processed - last_reported : 0;
    // A line appears when the whole percentage rises or 64 MiB have passed. For a 100 GiB context
    // one percent is 1 GiB, so the byte rule supplies the lines in between.
    if (percent == 100 || percent > last_percent || since >= kArchiveProgressBytes) {
      last_percent = percent;
      last_reported = processed;
      report_context_archive_progress(processed, total, sink);
    }
  }
};

struct MemoryEntry {
  std::string path;
  // Points into the caller's vector, which must stay unchanged while the entries are in use.
  const InMemoryContextFile* file;
};

// Copies one directory file into the archive through its open descriptor.
BuildResult<void> archive_disk_file(archive::TarWriter& tar, const fs::TreeRoot& root,
                                    const BuildContextFile& f, ArchiveProgress& progress) {
  // Not following a link swapped in since the walk; a FIFO must not block.
  auto opened = open_context_file(root, f.entry.below, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::unexpected(std::move(opened.error()));
  fs::UniqueFd fd = std::move(*opened);
  struct stat st {};
  // Asks the open descriptor, not the path, so that type, size and content all belong to the same
  // file even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(E::os(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(E::message(
        "Build context entry '" + lossy(f.entry.local_path) +
        "' is no longer a regular file (it may have been replaced by a symlink while "
        "preparing the archive); refusing to follow it"));
  archive::TarHeader h;
  h.name = f.entry.relative_path;
  h.mode = st.st_mode;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  // Taken from the open file, not from the walk. The tar header goes out before the data, so
  // exactly this many bytes have to follow.
  h.size = static_cast<std::uint64_t>(st.st_size);
  h.mtime = st.st_mtime;
  h.type = '0';
  if (auto s = tar.begin_entry(h); !s) return std::unexpected(io_of(s.error()));
  std::uint64_t remaining = h.size;
  std::uint64_t read_count = 0;
  std::string buf(kArchiveReadSize, '\0');
  while (remaining > 0) {
    // Does not read past the size in the header: if the file grows during the copy, the added
    // bytes stay out of the archive.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size()));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(E::os(errno));
    }
    // End of file before the expected size means the file shrank; the size comparison after the
    // loop reports it.
    if (n == 0) break;
    remaining -= static_cast<std::uint64_t>(n);
    read_count = add_sat(read_count, static_cast<std::uint64_t>(n));
    if (auto s = tar.write_data(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s)
      return std::unexpected(io_of(s.error()));
    progress.on_read(read_count);
  }
  fd.reset();
  // Checked before the entry is ended. With 100 bytes promised and 40 read, the archive is
  // abandoned, since the entry would be short of its header's size.
  if (read_count != h.size)
    return std::unexpected(E::message("Build context file changed while archiving: " +
                                      lossy(f.entry.local_path) + " (expected " +
                                      format_byte_size(h.size) + ", read " +
                                      format_byte_size(read_count) + ")"));
  if (auto s = tar.end_entry(); !s) return std::unexpected(io_of(s.error()));
  // Moved forward once per file. Adding during the loop as well would count the bytes twice,
  // because on_read adds its running count to done.
  progress.done = add_sat(progress.done, h.size);
  return {};
}

// Holds its own copy of the client: the task may outlive a cancelled caller.
rt::awaitable<Result<std::string>> upload_task(SandboxProxyClient proxy, int fd,
                                               UploadProgressSender progress) {
  co_return co_await sandbox_proxy_upload_fd_streamed(proxy, std::string(kContextArchiveRemotePath),
                                                      fd, std::move(progress));
}

}  // namespace

// A negative descriptor means there is nothing to close or remove. Otherwise the file is deleted
// by the path it was created under.
LocalContextArchive::~LocalContextArchive() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

void report_context_archive_progress(std::uint64_t done, std::uint64_t total,
                                     const BuildProgressSink& sink) {
  report("Creating build context archive", done, total, sink);
}

void report_context_upload_progress(std::uint64_t done, std::uint64_t total,
                                    const BuildProgressSink& sink) {
  report("Uploading build context archive", done, total, sink);
}

// Works in two phases: collect and check everything, then write. Clashing names are thus found
// before any entry is written. On error the temporary file is removed as the archive object goes
// out of scope.
BuildResult<LocalContextArchive> create_build_context_archive(
    std::string_view context_dir, const std::vector<InMemoryContextFile>& in_memory,
    const BuildProgressSink& sink) {
  const std::string dir(context_dir);
  struct stat dir_st {};
  // An embedded NUL has to be caught first, because c_str() would end there and stat would test a
  // shorter path. stat follows links, so the context directory itself may be a symlink.
  if (dir.find('\0') != std::string::npos || ::stat(dir.c_str(), &dir_st) != 0 ||
      !S_ISDIR(dir_st.st_mode))
    return std::unexpected(E::message("Local build context not found: " + lossy(dir)));
  status(sink, "Creating build context archive from " + lossy(dir) + "...");

  auto archive = create_local_archive("quillmarsh-build-context-", ".tar.gz");
  if (!archive) return archive;
  // Each writer feeds the one before it, so all three must outlive the writing and be finished
  // from the tar side down.
  archive::FdSink file(archive->fd());
  archive::GzipWriter gz(file, 1);
  archive::TarWriter tar(gz);

  auto collected = collect_build_context_files(dir);
  if (!collected) return std::unexpected(std::move(collected.error()));
  const auto& links = collected->skipped_symlinks;
  if (!links.empty()) {
    std::string named;
    for (std::size_t i = 0; i < links.size() && i < kSymlinksNamed; ++i) {
      if (i) named += ", ";
      named += links[i];
    }
    std::string more = links.size() > kSymlinksNamed
                           ? ", and " + std::to_string(links.size() - kSymlinksNamed) + " more"
                           : "";
    status(sink, "Skipping " + std::to_string(links.size()) +
                     " symlink(s) in the build context (symlinks are never uploaded): " + named +
                     more);
  }

  // Gives the merge step the names already taken by directory files when it works out an in-memory
  // file's archive path.
  std::unordered_set<std::string> disk_paths;
  for (const auto& f : collected->files) disk_paths.insert(f.entry.relative_path);
  std::vector<MemoryEntry> entries;
  entries.reserve(in_memory.size());
  for (const auto& f : in_memory) {
    auto name = merge_in_memory_context_file(f, disk_paths, dir);
    if (!name) return std::unexpected(std::move(name.error()));
    entries.push_back({std::move(*name), &f});
  }
  // Sorting puts equal paths next to each other, so comparing neighbours finds every duplicate:
  // "b", "a", "b" becomes "a", "b", "b" and fails on the last pair. It also makes the entry order
  // independent of the caller's order.
  std::ranges::stable_sort(entries, {}, &MemoryEntry::path);
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].path == entries[i - 1].path)
      return std::unexpected(
          E::message("In-memory build context contains duplicate path '" + entries[i].path + "'"));

  ArchiveProgress progress{.sink = sink};
  for (const auto& f : collected->files) progress.total = add_sat(progress.total, f.size);
  for (const auto& e : entries) progress.total = add_sat(progress.total, e.file->contents.size());
  // With nothing to pack, the line below already reads 100%, and starting at 100 keeps the closing
  // line from repeating it.
  progress.last_percent = progress.total == 0 ? 100 : 0;
  report_context_archive_progress(0, progress.total, sink);

  // Directory files are opened relative to the root kept by the walk, so the collected result must
  // stay alive through this loop.
  for (const auto& f : collected->files)
    if (auto r = archive_disk_file(tar, *collected->root, f, progress); !r)
      return std::unexpected(std::move(r.error()));
  for (const auto& e : entries) {
    archive::TarHeader h;
    h.name = e.path;
    // Keeps the permission bits alone: 0100644 becomes 0644, and setuid, setgid and sticky bits
    // are dropped.
    h.mode = e.file->mode & 0777;
    h.type = '0';
    if (auto s = tar.append(h, e.file->contents); !s) return std::unexpected(io_of(s.error()));
    progress.done = add_sat(progress.done, e.file->contents.size());
  }
  // In-memory files do not go through on_read, so the last printed percentage can be below 100
  // here; this adds the closing line in that case.
  if (progress.last_percent < 100)
    report_context_archive_progress(progress.total, progress.total, sink);

  // The order matters: the tar writer's closing data must pass through gzip before gzip itself is
  // finished.
  if (auto s = tar.finish(); !s) return std::unexpected(io_of(s.error()));
  if (auto s = gz.finish(); !s) return std::unexpected(io_of(s.error()));
  struct stat st {};
  // The compressed size is right only after both writers are finished. The upload's progress is
  // measured against it.
  if (::fstat(archive->fd(), &st) != 0) return std::unexpected(E::os(errno));
  archive->compressed_size = static_cast<std::uint64_t>(st.st_size);
  status(sink, "Build context: " + std::to_string(collected->files.size() + entries.size()) +
                   " files, " + format_byte_size(progress.total) + " uncompressed, " +
                   format_byte_size(archive->compressed_size) + " compressed");
  return archive;
}

// The directory name, in-memory files and sink are owned copies, but proxy is a reference that the
// caller must keep alive. Packing runs to its end without suspending; the waiting begins with the
// first remote call.
rt::awaitable<BuildResult<void>> upload_build_context_to_builder(
    const SandboxProxyClient& proxy, std::string context_dir,
    std::vector<InMemoryContextFile> in_memory, BuildProgressSink sink) {
  auto archive = create_build_context_archive(context_dir, in_memory, sink);
  if (!archive) co_return std::unexpected(std::move(archive.error()));
  const std::uint64_t size = archive->compressed_size;

  if (auto r = co_await ensure_builder_dir(proxy, std::string(kContextArchiveRemotePath)); !r)
    co_return r;
  report_context_upload_progress(0, size, sink);
  {
    // The upload runs as its own task while this one turns its running
    // totals into progress lines; its result arrives on `done`.
    int fd = ::dup(archive->fd());
    // The task gets a duplicate because the archive closes its own descriptor when this coroutine
    // ends, which can be before the task does.
    if (fd < 0) co_return std::unexpected(E::os(errno));
    auto channel = UploadProgressChannel::make();
    // Room for one result lets the completion handler deliver without anyone waiting yet. The
    // handler shares ownership, so the channel still exists if this coroutine is gone by then.
    auto done = std::make_shared<rt::Channel<Result<std::string>>>(1);
    rt::spawn(upload_task(proxy, fd, std::move(channel.sender)),
              [done](std::expected<Result<std::string>, rt::TaskError> r) {
                // A task that ended abnormally is turned into a client error, so that the code
                // below handles it like a failed upload.
                done->try_send(r ? std::move(*r)
                                 : Result<std::string>(std::unexpected(ClientError::io(
                                       IoError::custom("context upload task ended: " +
                                                       r.error().text)))));
              });
    std::uint64_t last_percent = 0;
    // Runs until the progress channel gives no more values; the result is fetched after that.
    while (auto count = co_await channel.receiver.receive()) {
      std::uint64_t percent = percent_of(*count, size);
      // Lines come at least 10 points apart, except at 100: totals at 4, 12, 19 and 23 percent
      // print 12 and 23, as 19 is below 12 + 10.
      if (percent == 100 || percent >= add_sat(last_percent, kUploadProgressStep)) {
        last_percent = percent;
        report_context_upload_progress(*count, size, sink);
      }
    }
    auto sent = co_await done->receive();
    // Two layers are unwrapped here: first whether a result arrived at all, then whether the
    // upload succeeded.
    if (!sent) co_return std::unexpected(E::message("context upload task ended without a result"));
    if (!*sent) co_return std::unexpected(E::client(std::move(sent->error())));
  }
  report_context_upload_progress(size, size, sink);

  // ensure_builder_dir is given file paths and sees to their directory, so a file name is appended
  // to make it provide the extraction directory. No .keep file is written here.
  const std::string marker = normalize_remote_path(std::string(kContextExtractDir) + "/.keep");
  if (auto r = co_await ensure_builder_dir(proxy, marker); !r) co_return r;
  status(sink, "Untarring build context archive in builder sandbox...");
  BuilderCommand tar;
  tar.command = "tar";
  // tar's -C needs an existing directory, which is why the step above comes first.
  tar.args = {"-xzf", std::string(kContextArchiveRemotePath), "-C", std::string(kContextExtractDir)};
  tar.progress = sink;
  if (auto r = co_await run_builder_command(proxy, std::move(tar)); !r) co_return r;
  // Reached only after tar succeeded, so a failed extraction leaves the remote archive in place. A
  // failed delete fails the whole upload, even though the context is already unpacked.
  if (auto d = co_await sandbox_proxy_delete_file(proxy, std::string(kContextArchiveRemotePath)); !d)
    co_return std::unexpected(E::client(std::move(d.error())));
  status(sink, "Build context extracted; removed remote archive");
  co_return BuildResult<void>{};
}

}  // namespace cloud::sdk
