#pragma once
// The build context of a builder-sandbox build: packed into a gzip tar
// archive in a private temporary file, uploaded into the builder sandbox,
// unpacked there, and both archives removed again. Progress goes to the
// build's sink as status lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/runtime/runtime.h"
#include "images/build_context.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kContextArchiveRemotePath =
    "/var/lib/quillmarsh/rootfs-builder/build/context.tar.gz";
inline constexpr std::string_view kContextExtractDir =
    "/var/lib/quillmarsh/rootfs-builder/build/context";

// The local archive: created exclusively with mode 0600 and used only
// through its descriptor; closed and removed when this object goes.
class LocalContextArchive {
  int fd_;
  std::string path_;

 public:
  LocalContextArchive(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LocalContextArchive(LocalContextArchive&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), compressed_size(o.compressed_size) {}
  LocalContextArchive& operator=(LocalContextArchive&&) = delete;
  ~LocalContextArchive();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::uint64_t compressed_size = 0;
};

// A fresh file "{prefix}XXXXXX{suffix}" in the temporary directory, created
// exclusively with mode 0600, never an existing one.
BuildResult<LocalContextArchive> create_local_archive(std::string_view prefix,
                                                      std::string_view suffix);

// "Creating build context archive: {}% ({} / {})" and the upload's twin.
void report_context_archive_progress(std::uint64_t done, std::uint64_t total,
                                     const BuildProgressSink& sink);
void report_context_upload_progress(std::uint64_t done, std::uint64_t total,
                                    const BuildProgressSink& sink);

// Directory files in walk order, then the in-memory files by name. A file
// that shrinks while it is read fails the archive; one that grows
// contributes only the size its header names.
BuildResult<LocalContextArchive> create_build_context_archive(
    std::string_view context_dir, const std::vector<InMemoryContextFile>& in_memory,
    const BuildProgressSink& sink);

rt::awaitable<BuildResult<void>> upload_build_context_to_builder(
    const SandboxProxyClient& proxy, std::string context_dir,
    std::vector<InMemoryContextFile> in_memory, BuildProgressSink sink);

}  // namespace cloud::sdk
