/*
 * Reads a local file piece by piece as a request body and reports running byte totals through an
 * unbounded queue. Opening a file gives the descriptor and size that a body source is built from;
 * next() reads a piece on the blocking pool, then queues the new total. Sender and receiver share
 * one mutex-guarded state, and a one-slot channel serves only to wake the receiver. Ending the
 * source drops its sender, which lets the receiver see the end once no other copy is left.
 */
#include "sandboxes/proxy_upload.h"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>

#include "foundation/fs/regular_file.h"
#include "foundation/runtime/channel.h"
#include "foundation/text/quoted.h"

namespace cloud::sdk {

namespace detail {
struct ProgressState {
  std::mutex mutex;
  std::deque<std::uint64_t> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
  // Rings when something was queued or the last sender left; one pending ring
  // is enough because the receiver re-checks the queue after every wake-up.
  rt::Channel<char> doorbell{1};

  void ring() { (void)doorbell.try_send(0); }
};
}  // namespace detail

// All copies of a sender share one token, so its destructor runs once, when the last copy goes,
// and no separate count is needed. A copied token would announce the end too early.
struct UploadProgressSender::Token {
  explicit Token(std::shared_ptr<detail::ProgressState> state) : s(std::move(state)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  std::shared_ptr<detail::ProgressState> s;
  ~Token() {
    {
      std::lock_guard lock(s->mutex);
      s->senders_gone = true;
    }
    s->ring();
  }
};

void UploadProgressSender::send(std::uint64_t total) const {
  if (!token_) return;
  auto& s = *token_->s;
  {
    std::lock_guard lock(s.mutex);
    if (s.receiver_gone) return;
    s.queue.push_back(total);
  }
  s.ring();
}

UploadProgressReceiver& UploadProgressReceiver::operator=(UploadProgressReceiver&& o) noexcept {
  if (this != &o) {
    // The local takes over the old state and its destructor marks the receiver as gone; otherwise
    // senders of the old channel would go on queueing totals that nobody reads.
    UploadProgressReceiver gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

UploadProgressReceiver::~UploadProgressReceiver() {
  // A moved-from receiver holds no state.
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  s_->receiver_gone = true;
  s_->queue.clear();
}

std::optional<std::uint64_t> UploadProgressReceiver::try_receive() {
  std::lock_guard lock(s_->mutex);
  if (s_->queue.empty()) return std::nullopt;
  auto v = s_->queue.front();
  s_->queue.pop_front();
  return v;
}

bool UploadProgressReceiver::finished() const {
  std::lock_guard lock(s_->mutex);
  return s_->senders_gone && s_->queue.empty();
}

rt::awaitable<std::optional<std::uint64_t>> UploadProgressReceiver::receive() {
  // A ring can be stale: after totals 10 and 20 are queued, two calls take them without touching
  // the doorbell, and a third uses up the leftover ring, finds nothing and waits again.
  for (;;) {
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->queue.empty()) {
        auto v = s_->queue.front();
        s_->queue.pop_front();
        co_return v;
      }
      // Checked after the queue, so totals sent before the last sender left are still delivered.
      if (s_->senders_gone) co_return std::nullopt;
    }
    // nullopt here means the wait was cancelled.
    if (!co_await s_->doorbell.receive()) co_return std::nullopt;
  }
}

UploadProgressChannel UploadProgressChannel::make() {
  auto state = std::make_shared<detail::ProgressState>();
  UploadProgressSender sender;
  sender.token_ = std::make_shared<UploadProgressSender::Token>(state);
  return UploadProgressChannel{std::move(sender), UploadProgressReceiver(std::move(state))};
}

Result<UploadFile> open_upload_file_blocking(const std::string& local_path) {
  // The system would take the name only up to a zero byte: another file.
  if (local_path.find('\0') != std::string::npos)
    return std::unexpected(ClientError::io(IoError::from_errno(EINVAL)));
  // Its size is the content length: only a regular file has one, and a FIFO
  // would hold a blocking open for ever.
  auto opened = fs::open_regular_file(local_path);
  // Code 0 marks a file that is not regular; other codes are errno values.
  if (!opened && opened.error().code != 0)
    return std::unexpected(ClientError::io(IoError::from_errno(opened.error().code)));
  if (!opened)
    return std::unexpected(
        ClientError::io(IoError::custom("not a regular file: " + text::quoted(local_path))));
  // The result has no destructor, so whoever receives it must close the descriptor, as
  // UploadBodySource does.
  return UploadFile{opened->fd.release(), static_cast<std::uint64_t>(opened->st.st_size)};
}

rt::awaitable<Result<UploadFile>> open_upload_file(std::string local_path) {
  co_return co_await rt::run_blocking([&] { return open_upload_file_blocking(local_path); });
}

UploadBodySource::UploadBodySource(int fd, std::uint64_t length, UploadProgressSender progress)
    : fd_(fd), remaining_(length), length_(length), progress_(std::move(progress)) {}

UploadBodySource::~UploadBodySource() {
  finish();
  if (fd_ >= 0) ::close(fd_);  // no read is in flight once the last holder is gone
}

void UploadBodySource::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  progress_ = UploadProgressSender{};
  // A descriptor closed during a read could be reused by another open, and the read would then hit
  // the wrong file. In that case next() closes it.
  if (!reading_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

rt::awaitable<std::expected<std::string, std::string>> UploadBodySource::next() {
  // The empty string marks the end of the body; a zero length ends it without a read.
  if (remaining_ == 0) co_return std::string();
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || fd_ < 0)
      co_return std::unexpected(std::string("upload body read after the upload ended"));
    reading_ = true;
    fd = fd_;
  }
  // With full reads, a length of 10000 gives pieces of 4096, 4096 and 1808 bytes.
  const std::size_t want =
      remaining_ < kUploadChunkSize ? static_cast<std::size_t>(remaining_) : kUploadChunkSize;
  std::string chunk(want, '\0');
  ssize_t n = co_await rt::run_blocking([&]() -> ssize_t {
    for (;;) {
      ssize_t r = ::read(fd, chunk.data(), want);
      if (r < 0 && errno == EINTR) continue;
      // errno belongs to the pool thread, so it travels back as a negative result.
      return r < 0 ? -errno : r;
    }
  });
  std::lock_guard lock(mutex_);
  reading_ = false;
  if (finished_) {
    // The upload ended while this piece was read: the file is closed here.
    ::close(fd_);
    fd_ = -1;
    co_return std::unexpected(std::string("upload body read after the upload ended"));
  }
  if (n < 0) co_return std::unexpected(IoError::from_errno(static_cast<int>(-n)).text);
  if (n == 0) {
    co_return std::unexpected("local file ended after " + std::to_string(length_ - remaining_) +
                              " of its announced " + std::to_string(length_) + " bytes");
  }
  // A read may return less than asked; the next call goes on from the file offset.
  chunk.resize(static_cast<std::size_t>(n));
  remaining_ -= static_cast<std::uint64_t>(n);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  total_ = total_ > max - static_cast<std::uint64_t>(n) ? max : total_ + static_cast<std::uint64_t>(n);
  progress_.send(total_);
  co_return chunk;
}

}  // namespace cloud::sdk
