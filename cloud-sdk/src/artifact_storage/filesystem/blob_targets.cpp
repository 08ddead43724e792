/*
 * Compares the upload targets a server returned with the blobs that were requested, as a gate
 * before upload. One pass over the targets refuses unknown, repeated or wrongly sized ones, then
 * checks the checksum and URL of those that still need uploading. Whatever was requested but never
 * seen is reported last, so an omission is named only when every returned target passed. The
 * decoding helpers turn a hex blob id into raw bytes and word the error for a bad digit.
 */
#include "artifact_storage/filesystem/blob_targets.h"

#include <expected>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "artifact_storage/filesystem/native_checks.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/text/quoted.h"
#include "foundation/text/utf8.h"

namespace cloud::sdk {

namespace {

// A byte of a bad blob id as the decoder names it: the character of the
// byte's value as a character literal (a single quote escaped, a double
// quote not, controls as escapes).
std::string quoted_char(unsigned char c) {
  // Both quote characters are settled here because the general path below escapes for double
  // quotes, not single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string as_text;
  // The byte is taken as a code point: 0xE9 becomes U+00E9, two bytes of UTF-8, so the message
  // stays valid text.
  text::append_utf8(as_text, c);
  std::string literal = text::quoted(as_text);
  literal.front() = literal.back() = '\'';
  return literal;
}

// The bytes of a blob id; the texts name what is wrong with it.
std::expected<std::string, std::string> decode_blob_id(std::string_view id) {
  if (id.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::string out;
  out.reserve(id.size() / 2);
  // Two digits make one byte: "4f" gives 4 << 4 | 15 = 79. Positions in the errors count from 0,
  // so "4g" fails at position 1.
  for (std::size_t i = 0; i < id.size(); i += 2) {
    const int hi = codec::hex_digit_value(static_cast<unsigned char>(id[i]));
    if (hi < 0)
      return std::unexpected("Invalid character " + quoted_char(static_cast<unsigned char>(id[i])) +
                             " at position " + std::to_string(i));
    const int lo = codec::hex_digit_value(static_cast<unsigned char>(id[i + 1]));
    if (lo < 0)
      return std::unexpected("Invalid character " +
                             quoted_char(static_cast<unsigned char>(id[i + 1])) + " at position " +
                             std::to_string(i + 1));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

Result<void> check_native_blob_targets(std::span<const NativeBlobRef> requested,
                                       std::span<const NativeDirectBlobTarget> targets) {
  // The map and the set below hold views into the caller's spans, which must stay unchanged during
  // the call.
  std::unordered_map<std::string_view, std::uint64_t> wanted;
  for (const auto& r : requested) wanted.emplace(r.blob_id, r.logical_len);
  std::unordered_set<std::string_view> seen;
  for (const auto& t : targets) {
    auto it = wanted.find(t.blob_id);
    if (it == wanted.end())
      return std::unexpected(
          ClientError::client("server returned an unrequested native blob target " + t.blob_id));
    if (!seen.insert(t.blob_id).second)
      return std::unexpected(ClientError::client("server returned native blob target " +
                                                 t.blob_id + " more than once"));
    if (t.logical_len != it->second)
      return std::unexpected(ClientError::client(
          "server returned native blob target " + t.blob_id + " with length " +
          std::to_string(t.logical_len) + ", expected " + std::to_string(it->second)));
    // A blob the service already holds needs no upload, so its checksum and URL are not looked at.
    if (t.already_present) continue;
    if (!t.checksum_sha256)
      return std::unexpected(ClientError::client("direct upload target omitted SHA-256 header"));
    auto digest = decode_blob_id(t.blob_id);
    if (!digest)
      return std::unexpected(ClientError::client("server returned invalid native blob identity " +
                                                 t.blob_id + ": " + digest.error()));
    // The id is hex and the checksum is base64 of the same raw bytes, so the id is decoded first:
    // bytes 00 ff read "00ff" in one and "AP8=" in the other.
    if (codec::base64_encode(*digest) != *t.checksum_sha256)
      return std::unexpected(ClientError::client(
          "server returned a checksum that does not match native blob target " + t.blob_id));
    if (!t.url) return std::unexpected(ClientError::client("direct upload target omitted URL"));
    if (auto ok = validate_signed_blob_url(*t.url); !ok) return ok;
  }
  // Every id in seen was found in wanted, so comparing the sizes is enough to tell that some are
  // missing.
  if (seen.size() < wanted.size()) {
    std::string missing;
    // Walks the request, not the map, so that the missing ids are listed in the order they were
    // asked for.
    for (const auto& r : requested) {
      if (seen.contains(r.blob_id)) continue;
      if (!missing.empty()) missing += ", ";
      missing += r.blob_id;
    }
    return std::unexpected(ClientError::client("server omitted native blob target(s): " + missing));
  }
  return {};
}

}  // namespace cloud::sdk
