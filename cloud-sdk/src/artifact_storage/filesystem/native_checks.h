#pragma once
// The checks every native filesystem operation shares: file paths, the
// version argument, signed blob URLs, content against its content id, and the
// decoding of zstd-compressed stored parts. Plain functions; every failure is
// a Client error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client_error.h"

namespace cloud::sdk {

inline constexpr std::string_view kNativeBlake3Algorithm = "blake3";
inline constexpr std::string_view kNativeSha256Algorithm = "sha256";
// A recipe root the service derives from a file's parts; never recomputed here.
inline constexpr std::string_view kNativeMerkleAlgorithm = "native-merkle-v1";

// Client "invalid native filesystem read response: {detail}".
ClientError native_read_error(std::string_view detail);

// Refuses the empty path, a leading or trailing "/", a backslash or NUL, and
// an empty, "." or ".." segment or one holding ":".
Result<void> validate_native_filesystem_path(std::string_view path);

// None for the current head ("", "main", "refs/heads/main"), else the
// 64-digit snapshot id exactly as written.
Result<std::optional<std::string>> parse_native_version(std::string_view version);

// An absolute http or https URL with a host.
Result<void> validate_signed_blob_url(std::string_view url);

// The content id of `content` under "blake3" (domain-prefixed) or "sha256",
// as 64 lower-case hex digits; none for any other algorithm.
std::optional<std::string> native_content_id(std::string_view algorithm, std::string_view content);

// Length first, then the content id; "native-merkle-v1" passes on length.
Result<void> verify_native_read(std::string_view content, std::uint64_t expected_len,
                                std::string_view content_id, std::string_view hash_algorithm);

// verify_native_read over content that arrives piece by piece in order, so
// that a large read is hashed while its later parts are still on the way.
class NativeContentCheck {
 public:
  explicit NativeContentCheck(std::string_view hash_algorithm);
  ~NativeContentCheck();
  NativeContentCheck(const NativeContentCheck&) = delete;
  NativeContentCheck& operator=(const NativeContentCheck&) = delete;

  void update(std::string_view bytes);
  // The checks of verify_native_read, for the `length` bytes fed.
  Result<void> finish(std::uint64_t length, std::uint64_t expected_len, std::string_view content_id);

 private:
  struct Hashers;
  std::string algorithm_;
  std::unique_ptr<Hashers> hashers_;  // none for an algorithm that is not hashed here
};

// Leaf content (one stored part, or inline file content): both identity
// members must be there and the algorithm may not be a recipe root.
Result<void> check_read_plan_entry(std::string_view content, std::uint64_t expected_len,
                                   const std::optional<std::string>& content_id,
                                   const std::optional<std::string>& hash_algorithm);

// Decodes zstd content that must expand to exactly `expected_len` bytes.
// Decoding stops one byte past that, and the first buffer is at most 8 MiB
// whatever the server announced. Blocks: run it on the blocking pool.
Result<std::string> decode_filesystem_content(std::string stored, std::uint64_t expected_len);

}  // namespace cloud::sdk
