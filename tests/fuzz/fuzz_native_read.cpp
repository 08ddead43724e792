// The checks on what the storage service sends for a native filesystem
// read: zstd-compressed parts, content against its id, and file paths. The
// first two bytes give the length a part must expand to, the rest is the
// stored part. A part decodes to that length or not at all, to what libzstd's
// one-shot decoder gives wherever that takes it; any bytes compressed decode back at
// their own length only; content hashed piece by piece is judged as whole;
// an accepted path has only clean segments.
#include <zstd.h>

#include <string>

#include "artifact_storage/filesystem/native_checks.h"
#include "fuzz_check.h"

namespace sdk = cloud::sdk;

namespace {
void decoding(std::string_view stored, std::uint64_t expected) {
  const auto got = sdk::decode_filesystem_content(std::string(stored), expected);
  if (!stored.empty()) {
    std::string one_shot(expected + 1, '\0');
    const std::size_t n = ZSTD_decompress(one_shot.data(), one_shot.size(), stored.data(), stored.size());
    // libzstd's streaming decoder, which the reader uses, does not hold a
    // frame to the content size in its header; the one-shot decoder does.
    // So every part the one-shot decoder takes is taken, never the reverse.
    if (!ZSTD_isError(n) && n == expected) FUZZ_CHECK(got.has_value());
    if (got && !ZSTD_isError(n)) FUZZ_CHECK(*got == one_shot.substr(0, n));
  }
  if (got) FUZZ_CHECK(got->size() == expected);
  if (!got) FUZZ_CHECK(!got.error().display().empty());
}

void round_trip(std::string_view content) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1);
  FUZZ_CHECK(!ZSTD_isError(n));
  frame.resize(n);
  const auto back = sdk::decode_filesystem_content(frame, content.size());
  FUZZ_CHECK(back.has_value() && *back == content);
  FUZZ_CHECK(!sdk::decode_filesystem_content(frame, content.size() + 1).has_value());
  if (!content.empty()) FUZZ_CHECK(!sdk::decode_filesystem_content(frame, content.size() - 1).has_value());
}

void content_ids(std::string_view content, std::size_t piece) {
  for (const std::string_view algorithm : {sdk::kNativeBlake3Algorithm, sdk::kNativeSha256Algorithm}) {
    const auto id = sdk::native_content_id(algorithm, content);
    FUZZ_CHECK(id.has_value() && id->size() == 64);
    std::string wrong = *id;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    for (const std::string& claimed : {*id, wrong}) {
      const auto whole = sdk::verify_native_read(content, content.size(), claimed, algorithm);
      sdk::NativeContentCheck check(algorithm);
      for (std::size_t at = 0; at < content.size(); at += piece) check.update(content.substr(at, piece));
      const auto pieces = check.finish(content.size(), content.size(), claimed);
      FUZZ_CHECK(whole.has_value() == (claimed == *id));
      FUZZ_CHECK(pieces.has_value() == whole.has_value());
      if (!whole) FUZZ_CHECK(pieces.error().display() == whole.error().display());
    }
  }
}

void path(std::string_view p) {
  if (!sdk::validate_native_filesystem_path(p)) return;
  FUZZ_CHECK(!p.empty() && p.front() != '/' && p.back() != '/');
  FUZZ_CHECK(p.find('\\') == std::string_view::npos && p.find('\0') == std::string_view::npos);
  const std::string wrapped = "/" + std::string(p) + "/";
  for (const char* bad : {"//", "/./", "/../"}) FUZZ_CHECK(wrapped.find(bad) == std::string::npos);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t expected = (std::uint64_t{data[0]} << 8) | data[1];
  const std::string_view rest = cloud::fuzz::as_text(data + 2, size - 2);
  decoding(rest, expected);
  round_trip(rest);
  content_ids(rest, 1 + data[0] % 97);
  path(rest);
  return 0;
}
