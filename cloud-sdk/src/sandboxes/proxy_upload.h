#pragma once
// Streamed file uploads to the in-sandbox daemon: the file body source and the
// channel that carries running byte totals to whoever shows upload progress.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/client_error.h"
#include "foundation/http/http_client.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

namespace detail {
struct ProgressState;
}

// Sending end of an unbounded channel of byte totals. Copies are further
// senders; when the last one is gone the receiver sees the end after the
// last total. Sending never waits and is skipped once the receiver is gone.
class UploadProgressSender {
 public:
  UploadProgressSender() = default;  // sends nowhere
  void send(std::uint64_t total) const;

 private:
  friend struct UploadProgressChannel;
  struct Token;
  std::shared_ptr<Token> token_;
};

// Receiving end; dropping it makes later sends no-ops.
class UploadProgressReceiver {
 public:
  UploadProgressReceiver(UploadProgressReceiver&&) noexcept = default;
  UploadProgressReceiver& operator=(UploadProgressReceiver&&) noexcept;
  ~UploadProgressReceiver();

  // The next total, or nullopt once every sender is gone and nothing is left.
  rt::awaitable<std::optional<std::uint64_t>> receive();
  // Without waiting: a total if one is queued.
  std::optional<std::uint64_t> try_receive();
  // True once every sender is gone and nothing is queued.
  bool finished() const;

 private:
  friend struct UploadProgressChannel;
  explicit UploadProgressReceiver(std::shared_ptr<detail::ProgressState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ProgressState> s_;
};

struct UploadProgressChannel {
  UploadProgressSender sender;
  UploadProgressReceiver receiver;
  static UploadProgressChannel make();
};

// Size of one body piece read from the file.
inline constexpr std::size_t kUploadChunkSize = 4096;

// An open local file and the size its metadata reported when opened.
struct UploadFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens `local_path` for reading and reads its size from the open file (on
// the blocking pool). Either failing gives the Io variant.
rt::awaitable<Result<UploadFile>> open_upload_file(std::string local_path);
Result<UploadFile> open_upload_file_blocking(const std::string& local_path);

// The body of an upload: at most kUploadChunkSize bytes per piece, never more
// than `length` bytes in all (a file that grew is cut there), and an error
// when the file ends before `length` bytes were read. Owns and closes `fd`.
// After each piece the running total (saturating) goes to `progress`.
class UploadBodySource final : public http::BodySource {
 public:
  UploadBodySource(int fd, std::uint64_t length, UploadProgressSender progress = {});
  ~UploadBodySource() override;
  UploadBodySource(const UploadBodySource&) = delete;
  UploadBodySource& operator=(const UploadBodySource&) = delete;

  rt::awaitable<std::expected<std::string, std::string>> next() override;
  // Drops the progress sender and closes the file even if the HTTP engine
  // still holds this source; a read in flight then closes the file when it
  // is over and its piece is dropped.
  void finish();

 private:
  std::mutex mutex_;  // finish() against a piece being read
  int fd_;
  bool reading_ = false;
  bool finished_ = false;
  std::uint64_t remaining_;
  std::uint64_t length_;
  std::uint64_t total_ = 0;
  UploadProgressSender progress_;
};

}  // namespace cloud::sdk
