// The RFB client's reading of what a VNC server sends: the handshake (version,
// security types, the password challenge and its result, ServerInit), then
// screenshots over framebuffer updates, colour maps, bells and cut text.
// The first byte picks the password, the shared flag and how the bytes
// arrive: in pieces, with a screenshot's deadline passing between pieces.
// Whatever arrives, the session keeps a framebuffer of its size (or none
// until pixels come), the pointer on it, every screenshot a PNG of that
// size, and a stream out of step stays refused.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/runtime/runtime.h"
#include "fuzz_check.h"
#include "desktop/desktop_session.h"

namespace sdk = cloud::sdk;
namespace rt = cloud::rt;

namespace {
using Bytes = std::vector<std::uint8_t>;

// The server's bytes, arriving `piece` at a time. While a read waits with a
// deadline every other arrival comes after the deadline has passed.
class ScriptedStream final : public sdk::DesktopStream {
 public:
  ScriptedStream(std::span<const std::uint8_t> bytes, std::size_t piece, Bytes& written)
      : bytes_(bytes), piece_(piece), written_(written) {}

  using DesktopStream::read_exact;
  rt::awaitable<sdk::TunnelRead> read_exact(
      std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) override {
    for (;;) {
      if (arrived_ - pos_ >= n) {
        Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        co_return out;
      }
      if (arrived_ == bytes_.size()) {
        co_return std::unexpected(sdk::ClientError::client("desktop tunnel closed unexpectedly"));
      }
      arrived_ = std::min(bytes_.size(), arrived_ + piece_);
      if (deadline && (late_ = !late_)) co_return std::unexpected(std::nullopt);
    }
  }
  using DesktopStream::write_all;
  rt::awaitable<sdk::TunnelWrite> write_all(std::span<const std::uint8_t> data,
                                            std::optional<std::chrono::steady_clock::time_point>) override {
    written_.insert(written_.end(), data.begin(), data.end());
    co_return sdk::TunnelWrite{};
  }
  rt::awaitable<sdk::Result<void>> close() override { co_return sdk::Result<void>{}; }

  bool all_arrived() const { return arrived_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  Bytes& written_;
  std::size_t arrived_ = 0;
  std::size_t pos_ = 0;
  bool late_ = false;
};

template <class T>
T run(rt::awaitable<T> task) {
  auto done = rt::block_on(std::move(task));
  FUZZ_CHECK(done.has_value());
  return std::move(*done);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void check_session(const sdk::DesktopSession& s) {
  FUZZ_CHECK(s.width >= 1 && s.width <= sdk::kMaxFramebufferSide);
  FUZZ_CHECK(s.height >= 1 && s.height <= sdk::kMaxFramebufferSide);
  FUZZ_CHECK(s.framebuffer.empty() || s.framebuffer.size() == std::size_t{s.width} * s.height * 4);
  FUZZ_CHECK(s.pointer_x < s.width && s.pointer_y < s.height);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::span<const std::uint8_t> server(data + 1, size - 1);
  const std::optional<std::string> password =
      (pick & 1u) ? std::optional<std::string>("secret") : std::nullopt;
  const bool shared = (pick & 2u) != 0;
  const std::size_t piece = (pick >> 2) == 0 ? server.size() + 1 : static_cast<std::size_t>(pick >> 2);

  Bytes written;
  auto owned = std::make_unique<ScriptedStream>(server, piece, written);
  ScriptedStream* stream = owned.get();
  auto session = run(sdk::rfb_handshake(std::move(owned), password, shared));
  // The version answer always comes first, and is one the client speaks.
  if (written.size() >= 12) {
    const std::string answer(written.begin(), written.begin() + 12);
    FUZZ_CHECK(answer == "RFB 003.003\n" || answer == "RFB 003.007\n" || answer == "RFB 003.008\n");
  }
  if (!session) {
    FUZZ_CHECK(!session.error().display().empty());
    return 0;
  }
  check_session(*session);

  auto cell = std::make_shared<sdk::DesktopSessionCell>();
  cell->session = std::move(*session);
  const sdk::RequestTimeout timeout{5, 0};
  // Encoding a large screen is slow and tells nothing new: the screenshots
  // of one input draw at most this many pixels between them.
  std::size_t pixels_left = std::size_t{1} << 20;
  for (int shot = 0; shot < 64; ++shot) {
    const std::size_t screen = std::size_t{cell->session.width} * cell->session.height;
    if (screen > pixels_left) break;
    pixels_left -= screen;
    const bool was_out_of_sync = cell->session.out_of_sync;
    const std::size_t sent_before = written.size();
    auto png = run(sdk::desktop_screenshot_png(cell, timeout));
    check_session(cell->session);
    if (was_out_of_sync) {
      FUZZ_CHECK(!png && written.size() == sent_before);
      break;
    }
    if (png) {
      static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
      FUZZ_CHECK(png->size() > 33 && std::memcmp(png->data(), kSignature, 8) == 0);
      FUZZ_CHECK(be32(png->data() + 16) == cell->session.width && be32(png->data() + 20) == cell->session.height);
    } else if (png.error().display().find("timed out") == std::string::npos && stream->all_arrived()) {
      break;
    }
    // Input between screenshots stays on the screen as it is now.
    const std::uint16_t w = cell->session.width, h = cell->session.height;
    auto moved = run(sdk::desktop_move_mouse(cell, static_cast<std::uint16_t>(w - 1), static_cast<std::uint16_t>(h - 1)));
    FUZZ_CHECK(moved.has_value() == !cell->session.out_of_sync);
    check_session(cell->session);
  }
  return 0;
}
