/*
 * Validates the input and output of native filesystem operations and expands zstd content under a
 * size limit. Paths, versions and URLs are judged by their text alone. Content passes through
 * NativeContentCheck, whether it comes whole through verify_native_read or in pieces: construct it
 * with the algorithm, feed the bytes in order, then call finish once. The one-shot
 * native_content_id hashes the same prefix and bytes, so ids made there match those checked here.
 * Decoding checks only the expanded length; the content id is a separate check.
 */
#include "artifact_storage/filesystem/native_checks.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "foundation/codec/hex.h"
#include "foundation/crypto/blake3.h"
#include "foundation/crypto/sha.h"
#include "foundation/text/quoted.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

namespace {

// Content ids of "blake3" hash this prefix, NUL included, before the bytes,
// so they can never collide with a plain BLAKE3 of the same bytes.
constexpr std::string_view kBlake3Domain{"quillmarsh.fs.file-content.v1\0", 30};

// 8 MiB. The expected length comes from outside, so a huge claim must not cause a huge allocation
// before any data has been decoded.
constexpr std::size_t kFirstDecodeBuffer = 8u << 20;

template <std::size_t N>
std::string digest_hex(const std::array<std::uint8_t, N>& d) {
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}

ClientError path_error(std::string_view path) {
  return ClientError::client("invalid native filesystem path " + text::quoted(path));
}

// Lets unique_ptr release the decoder on each early return of decode_filesystem_content.
struct DStreamFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

}  // namespace

ClientError native_read_error(std::string_view detail) {
  return ClientError::client("invalid native filesystem read response: " + std::string(detail));
}

Result<void> validate_native_filesystem_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/')
    return std::unexpected(path_error(path));
  // A NUL can sit inside a string_view, so it is searched for like any other character.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return std::unexpected(path_error(path));
  std::size_t start = 0;
  for (;;) {
    // Without another "/", find gives npos and min turns that into the end of the path. For "a/b"
    // the segments are [0,1) and [2,3); for "a//b" the second is empty and is refused.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find(':') != std::string_view::npos)
      return std::unexpected(path_error(path));
    if (end == path.size()) break;
    start = end + 1;
  }
  return {};
}

Result<std::optional<std::string>> parse_native_version(std::string_view version) {
  // The inner empty optional means the current head, which is a success and not a missing result.
  if (version.empty() || version == "main" || version == "refs/heads/main")
    return std::optional<std::string>();
  if (version.size() == 64 &&
      std::all_of(version.begin(), version.end(),
                  [](char c) { return codec::hex_digit_value(static_cast<unsigned char>(c)) >= 0; }))
    return std::optional<std::string>(std::string(version));
  return std::unexpected(ClientError::client(
      "native filesystems support the current head or a 64-character snapshot id, not " +
      text::quoted(version)));
}

Result<void> validate_signed_blob_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return std::unexpected(native_read_error("server returned an invalid signed blob URL"));
  // Parsing alone accepts other schemes, so scheme and host are tested separately.
  if ((parsed->scheme() != "https" && parsed->scheme() != "http") || !parsed->has_host() ||
      parsed->hostname().empty())
    return std::unexpected(native_read_error("server returned an unsupported signed blob URL"));
  return {};
}

std::optional<std::string> native_content_id(std::string_view algorithm, std::string_view content) {
  if (algorithm == kNativeBlake3Algorithm) {
    crypto::Blake3Hasher h;
    // The prefix must go in first, as it does in the NativeContentCheck constructor; changing one
    // without the other makes the ids disagree.
    h.update(kBlake3Domain).update(content);
    return digest_hex(h.finish());
  }
  if (algorithm == kNativeSha256Algorithm) return digest_hex(crypto::sha256(content));
  return std::nullopt;
}

// At most one of the two is engaged, chosen by the constructor.
struct NativeContentCheck::Hashers {
  std::optional<crypto::Blake3Hasher> blake3;
  std::optional<crypto::Sha256> sha256;
};

NativeContentCheck::NativeContentCheck(std::string_view hash_algorithm)
    : algorithm_(hash_algorithm) {
  // Any other algorithm, the recipe root included, leaves hashers_ null; finish then tells the two
  // cases apart by name.
  if (hash_algorithm == kNativeBlake3Algorithm) {
    hashers_ = std::make_unique<Hashers>();
    hashers_->blake3.emplace().update(kBlake3Domain);
  } else if (hash_algorithm == kNativeSha256Algorithm) {
    hashers_ = std::make_unique<Hashers>();
    hashers_->sha256.emplace();
  }
}

// Defined here because unique_ptr needs the complete Hashers type to delete it, and the header
// only declares that type.
NativeContentCheck::~NativeContentCheck() = default;

void NativeContentCheck::update(std::string_view bytes) {
  // Pieces are accepted and ignored when there is nothing to hash, so a caller can feed any
  // algorithm alike.
  if (!hashers_) return;
  if (hashers_->blake3) hashers_->blake3->update(bytes);
  if (hashers_->sha256) hashers_->sha256->update(bytes);
}

Result<void> NativeContentCheck::finish(std::uint64_t length, std::uint64_t expected_len,
                                        std::string_view content_id) {
  // The length comes first, so a short or long read is reported as such and not as a checksum
  // mismatch.
  if (length != expected_len)
    return std::unexpected(native_read_error("logical content is " + std::to_string(length) +
                                             " bytes, expected " + std::to_string(expected_len)));
  // Must precede the null test below, which would report the recipe root as unsupported.
  if (algorithm_ == kNativeMerkleAlgorithm) return {};
  if (!hashers_)
    return std::unexpected(
        native_read_error("unsupported content hash algorithm " + text::quoted(algorithm_)));
  const std::string computed =
      hashers_->blake3 ? digest_hex(hashers_->blake3->finish()) : digest_hex(hashers_->sha256->finish());
  // The texts are compared exactly, and the computed id is in lower case.
  if (computed != content_id)
    return std::unexpected(native_read_error("logical filesystem content checksum mismatch"));
  return {};
}

Result<void> verify_native_read(std::string_view content, std::uint64_t expected_len,
                                std::string_view content_id, std::string_view hash_algorithm) {
  NativeContentCheck check(hash_algorithm);
  if (content.size() == expected_len) check.update(content);  // a wrong length is never hashed
  return check.finish(content.size(), expected_len, content_id);
}

Result<void> check_read_plan_entry(std::string_view content, std::uint64_t expected_len,
                                   const std::optional<std::string>& content_id,
                                   const std::optional<std::string>& hash_algorithm) {
  if (!content_id) return std::unexpected(native_read_error("content ID is missing"));
  if (!hash_algorithm) return std::unexpected(native_read_error("hash algorithm is missing"));
  // A recipe root would pass on length alone, leaving the bytes of a leaf unverified, so it is
  // refused before the shared check.
  if (*hash_algorithm == kNativeMerkleAlgorithm)
    return std::unexpected(
        native_read_error("a leaf read-plan entry used a recipe-root hash algorithm"));
  return verify_native_read(content, expected_len, *content_id, *hash_algorithm);
}

Result<std::string> decode_filesystem_content(std::string stored, std::uint64_t expected_len) {
  // At the maximum value, expected_len + 1 would wrap to 0 and the loop below would never run.
  if (expected_len == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(native_read_error("decompressed length limit overflowed"));
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream)
    return std::unexpected(native_read_error("invalid zstd filesystem content: Allocation error"));
  if (const std::size_t rc = ZSTD_initDStream(stream.get()); ZSTD_isError(rc))
    return std::unexpected(native_read_error(std::string("invalid zstd filesystem content: ") +
                                             ZSTD_getErrorName(rc)));
  // Never more than expected + 1: one byte past is enough to know it is too long.
  const std::uint64_t limit = expected_len + 1;
  std::string out;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected_len, kFirstDecodeBuffer)));
  std::size_t produced = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  // Holds the decoder's last return value: 0 once a frame is fully decoded and flushed, otherwise
  // a hint that more is to come.
  std::size_t frame_rest = 0;  // 0 between frames
  while (produced < limit) {
    // Input may end only between frames. Empty input stops here at once, so it is accepted when
    // zero bytes are expected.
    if (in.pos == in.size && frame_rest == 0) break;
    if (in.pos == in.size)
      return std::unexpected(native_read_error(
          "failed to decompress filesystem content: incomplete zstd frame"));
    if (produced == out.size()) {
      // Doubles the buffer, from at least 64 KiB, up to the limit. For 20 MiB expected, the sizes
      // are 8 MiB, 16 MiB, then 20 MiB plus one byte. The extra byte also gives the decoder room
      // to reveal excess output or to finish the frame.
      const std::uint64_t want = std::min<std::uint64_t>(
          limit, std::max<std::uint64_t>(out.size() * 2, 64 * 1024));
      out.resize(static_cast<std::size_t>(want));
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - produced, limit - produced));
    ZSTD_outBuffer o{out.data() + produced, room, 0};
    // Advances in.pos past the input it used and sets o.pos to the bytes written, so each round
    // resumes where the last one stopped.
    const std::size_t rc = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(rc))
      return std::unexpected(native_read_error(
          std::string("failed to decompress filesystem content: ") + ZSTD_getErrorName(rc)));
    produced += o.pos;
    frame_rest = rc;
    // A finished frame with input left: the next frame follows.
  }
  // Content that is too long stops at the limit, so the message then gives expected + 1 and not
  // its full size.
  if (produced != expected_len)
    return std::unexpected(native_read_error("zstd filesystem content expands to " +
                                             std::to_string(produced) + " bytes, expected " +
                                             std::to_string(expected_len)));
  // Drops the extra byte if the buffer had grown to the limit.
  out.resize(produced);
  return out;
}

}  // namespace cloud::sdk
