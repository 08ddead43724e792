// The builder's spec file and the completion request from its metadata.
#include "images/builder_sandbox/rootfs_spec.h"

#include <limits>

#include "foundation/http/http_client.h"
#include "foundation/json/json.h"
#include "images/builder_commands.h"

namespace cloud::sdk {
namespace {

using E = SandboxImageBuildError;

// Prepares the JSON document for the rootfs builder and turns the metadata read back into a
// completion request. The grant helpers change the document in place: download grants go into the
// parent and the additional local images, the upload grant to the top level. The build's own
// settings are set on a copy. On the way back, members are accepted in snake_case or camelCase,
// some gaps are filled from the prepare answer, and a signed uri, when given, must agree with the
// one the builder reports.
BlobSignRequest download_of(std::string uri) {
  return BlobSignRequest{BlobSignTarget{BlobSignTarget::Blob{std::move(uri)}},
                         BlobSignOp{BlobSignOp::GetBlob{}}};
}

// The snake_case member when it exists, else the camelCase one.
const json::Value* metadata_member(const json::Value& metadata, std::string_view snake,
                                   std::string_view camel) {
  if (!metadata.is_object()) return nullptr;
  // Presence alone decides: a snake_case member that is null or of the wrong type still hides a
  // good camelCase one.
  if (const auto* v = metadata.as_object().find(snake)) return v;
  return metadata.as_object().find(camel);
}

// An absent member and one that is not text both give none, so callers treat them alike, by a
// fallback or an error.
std::optional<std::string> metadata_text(const json::Value& metadata, std::string_view snake,
                                         std::string_view camel) {
  const auto* v = metadata_member(metadata, snake, camel);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Accepts decimal digits after at most one '+': "+42" gives 42, while "", "+", "-1" and "4.2" give
// none.
std::optional<std::uint64_t> digits_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a final 5 is accepted
    // as the 64-bit maximum, a final 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Takes an unsigned JSON number or a text of digits. The error covers a missing member as well as
// an unusable one and names the snake_case spelling, whichever was found.
BuildResult<std::uint64_t> read_metadata_number(const json::Value& metadata,
                                                std::string_view snake, std::string_view camel) {
  const auto* v = metadata_member(metadata, snake, camel);
  if (v != nullptr) {
    if (v->type() == json::Value::Type::U64) return v->as_u64();
    if (v->is_string())
      if (auto n = digits_u64(v->as_string())) return *n;
  }
  return std::unexpected(
      E::message("rootfs builder metadata is missing numeric " + std::string(snake)));
}

// An explicit size wins, 20480 giving 21474836480 bytes. Without a parent the default applies. A
// parent of unknown size is an error rather than a reason to use the default.
BuildResult<std::uint64_t> target_bytes(const std::optional<PreparedRootfsParent>& parent,
                                        std::optional<std::uint64_t> disk_mb) {
  if (disk_mb) return disk_mb_to_bytes(*disk_mb);
  if (!parent) return kDefaultRootfsDiskBytes;
  if (parent->rootfs_disk_bytes) return *parent->rootfs_disk_bytes;
  return std::unexpected(
      E::message("platform API did not return parent rootfsDiskBytes for diff build; pass "
                 "--disk_mb explicitly or update Platform API"));
}

}  // namespace

BuildResult<std::uint64_t> disk_mb_to_bytes(std::uint64_t mb) {
  // 2^44 MiB is exactly 2^64 bytes, one more than the type holds, so 2^44 - 1 is the largest size
  // accepted.
  if (mb >= (1ull << 44)) return std::unexpected(E::invalid_input("--disk_mb is too large to convert to bytes"));
  return mb * 1048576;
}

// Rounds up, so the result never describes less space than the bytes need: 1048576 gives 1,
// 1048577 gives 2, and 0 stays 0. The guard keeps the added 1048575 from wrapping.
BuildResult<std::uint64_t> rootfs_disk_bytes_to_megabytes(std::uint64_t bytes) {
  if (bytes > std::numeric_limits<std::uint64_t>::max() - 1048575)
    return std::unexpected(E::message("rootfsDiskBytes is too large to convert to megabytes"));
  return (bytes + 1048575) / 1048576;
}

// Both shape checks come before the first insert, so a failure leaves the document unchanged.
BuildResult<std::string> attach_signed_upload(json::Value& spec, json::Value grant) {
  const auto* uri = grant.find("uri");
  if (uri == nullptr || !uri->is_string())
    return std::unexpected(E::message("dataplane signed upload response is missing uri"));
  if (!spec.is_object()) return std::unexpected(E::message("prepared spec is not a JSON object"));
  // Copied out first, because `uri` points into the grant, which is moved into the document below.
  std::string out = uri->as_string();
  spec.as_object().insert("snapshotUri", json::Value(out));
  spec.as_object().insert("upload", std::move(grant));
  return out;
}

rt::awaitable<BuildResult<void>> validate_prepared_spec(const SandboxProxyClient& proxy,
                                                        const std::optional<PreparedRootfsParent>& parent,
                                                        json::Value& spec) {
  // Without a parent there is nothing to download, and the document is not even checked for its
  // shape.
  if (!parent) co_return BuildResult<void>{};
  auto grant = co_await sandbox_proxy_sign_blob(proxy, download_of(parent->parent_manifest_uri));
  if (!grant) co_return std::unexpected(E::client(std::move(grant.error())));
  if (!spec.is_object()) co_return std::unexpected(E::message("prepared spec is not a JSON object"));
  // Looked up after the wait, so no pointer into the document is held while the grant is on its
  // way.
  auto* spec_parent = spec.as_object().find("parent");
  if (spec_parent == nullptr || !spec_parent->is_object())
    co_return std::unexpected(E::message("prepared parent is not a JSON object"));
  spec_parent->as_object().insert("download", std::move(grant->value));
  co_return BuildResult<void>{};
}

// A missing or non-array list means no work and is no error. A failed signing ends the loop, and
// entries handled before it keep their grants.
rt::awaitable<BuildResult<void>> check_additional_local_images(const SandboxProxyClient& proxy,
                                                               json::Value& spec) {
  if (!spec.is_object()) co_return BuildResult<void>{};
  auto* images = spec.as_object().find("additionalLocalImages");
  if (images == nullptr || !images->is_array()) co_return BuildResult<void>{};
  // Indexes and copied uris are gathered first, so the signing loop can wait and change the array
  // without relying on references into it.
  std::vector<std::pair<std::size_t, std::string>> remote;
  const auto& list = images->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (!entry.is_object() || entry.find("download") != nullptr) continue;
    const auto* uri = entry.find("snapshotUri");
    if (uri == nullptr || !uri->is_string() || uri->as_string().starts_with("file://")) continue;
    remote.emplace_back(i, uri->as_string());
  }
  for (auto& [index, uri] : remote) {
    auto grant = co_await sandbox_proxy_sign_blob(proxy, download_of(std::move(uri)));
    if (!grant) co_return std::unexpected(E::client(std::move(grant.error())));
    // Looked up again: nothing else holds the array, but the grant arrives later.
    auto* again = spec.as_object().find("additionalLocalImages");
    if (again == nullptr || !again->is_array() || index >= again->as_array().size() ||
        !again->as_array()[index].is_object())
      co_return std::unexpected(E::message("prepared additionalLocalImages entry is not a JSON object"));
    again->as_array()[index].as_object().insert("download", std::move(grant->value));
  }
  co_return BuildResult<void>{};
}

BuildResult<json::Value> build_rootfs_spec(const json::Value& prepared,
                                           const std::optional<PreparedRootfsParent>& parent,
                                           const DockerfilePlan& plan,
                                           std::optional<std::uint64_t> disk_mb,
                                           std::optional<std::string_view> credentials,
                                           bool docker_compat) {
  if (!prepared.is_object())
    return std::unexpected(E::message("platform API returned a non-object rootfs build spec"));
  // A copy, so the caller's prepared document stays as it was even when the size check below
  // fails.
  json::Value spec = prepared;
  json::sort_objects(spec);
  auto& o = spec.as_object();
  o.insert("dockerfile", json::Value(plan.dockerfile_text));
  o.insert("contextDir", json::Value(kBuilderContextDir));
  o.insert("baseImage", json::Value(plan.base_image));
  // Optional settings are left out when not given, rather than written as null.
  if (plan.import_image_reference)
    o.insert("importImageReference", json::Value(*plan.import_image_reference));
  auto bytes = target_bytes(parent, disk_mb);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  o.insert("rootfsDiskBytes", json::Value(*bytes));
  if (credentials) o.insert("dockerConfigJson", json::Value(std::string(*credentials)));
  if (docker_compat) o.insert("dockerCompat", json::Value(true));
  return spec;
}

rt::awaitable<BuildResult<json::Value>> read_rootfs_builder_metadata(const SandboxProxyClient& proxy) {
  auto read = co_await sandbox_proxy_read_file_at_most(proxy, std::string(kBuilderMetadataPath),
                                                       kBuilderMetadataLimit);
  if (!read) co_return std::unexpected(E::client(std::move(read.error())));
  // Two layers of failure: the outer result reports a failed read, an empty inner value a file
  // beyond the limit.
  if (!read->value) {
    co_return std::unexpected(E::message(
        "rootfs builder metadata " + std::string(kBuilderMetadataPath) +
        " is larger than the limit of " + std::to_string(kBuilderMetadataLimit) + " bytes (" +
        std::to_string(kBuilderMetadataLimit >> 20) + " MiB)"));
  }
  auto value = json::parse(*read->value);
  if (!value) co_return std::unexpected(E::json(std::move(value.error())));
  co_return std::move(*value);
}

BuildResult<CompleteSandboxTemplateBuildRequest> parse_rootfs_builder_metadata(
    const PreparedSandboxTemplateBuild& prepared, const json::Value& metadata,
    const std::optional<std::string>& signed_uri, std::uint64_t target) {
  CompleteSandboxTemplateBuildRequest out;
  // Settled first, because the parent rules below depend on it. The builder's own answer outranks
  // the prepare answer.
  out.rootfs_node_kind =
      metadata_text(metadata, "rootfs_node_kind", "rootfsNodeKind").value_or(prepared.rootfs_node_kind);
  out.parent_manifest_uri = metadata_text(metadata, "parent_manifest_uri", "parentManifestUri");
  // Only a diff borrows the prepared parent's uri. For another kind the field stays empty unless
  // the metadata names one, and is then omitted from the JSON.
  if (!out.parent_manifest_uri && out.rootfs_node_kind == "diff" && prepared.parent)
    out.parent_manifest_uri = prepared.parent->parent_manifest_uri;
  if (out.rootfs_node_kind == "diff" && !out.parent_manifest_uri)
    return std::unexpected(E::message("rootfs diff build completed without parent_manifest_uri"));
  // An absent format compares unequal to the text, so it takes the ordinary branch below.
  const bool cas = metadata_text(metadata, "rootfs_format", "rootfsFormat") == "cas-streaming";
  out.snapshot_id = metadata_text(metadata, "snapshot_id", "snapshotId").value_or(prepared.snapshot_id);
  auto uri = metadata_text(metadata, "snapshot_uri", "snapshotUri");
  // A signed uri is used even when the metadata names none; only a different one is an error.
  // Without it the metadata's uri comes first, then the prepared one.
  if (signed_uri) {
    if (uri && *uri != *signed_uri) {
      // Signed URIs carry their grant in the query: it stays out of the text.
      return std::unexpected(E::message("rootfs builder metadata snapshot_uri " +
                                        http::redact_url(*uri) +
                                        " did not match dataplane signed uri " +
                                        http::redact_url(*signed_uri)));
    }
    out.snapshot_uri = *signed_uri;
  } else if (uri) {
    out.snapshot_uri = *uri;
  } else if (prepared.snapshot_uri) {
    out.snapshot_uri = *prepared.snapshot_uri;
  } else {
    return std::unexpected(E::message("rootfs build completed without snapshot_uri"));
  }
  // This format reports its size as image_size_bytes and takes the disk size from the caller's
  // target, not from the metadata. It is also the one case that sets rootfs_format, so other
  // requests are encoded without that member.
  if (cas) {
    out.snapshot_format_version = "content_addressed_streaming_v1";
    auto size = read_metadata_number(metadata, "image_size_bytes", "imageSizeBytes");
    if (!size) return std::unexpected(std::move(size.error()));
    out.snapshot_size_bytes = *size;
    out.rootfs_disk_bytes = target;
    out.rootfs_format = "cas-streaming";
    return out;
  }
  // From here on there is no fallback: the version, the snapshot size and the disk size must all
  // come from the metadata, and the first one missing ends the parse.
  auto version = metadata_text(metadata, "snapshot_format_version", "snapshotFormatVersion");
  if (!version)
    return std::unexpected(E::message("rootfs builder metadata is missing snapshot_format_version"));
  out.snapshot_format_version = std::move(*version);
  auto size = read_metadata_number(metadata, "snapshot_size_bytes", "snapshotSizeBytes");
  if (!size) return std::unexpected(std::move(size.error()));
  out.snapshot_size_bytes = *size;
  auto disk = read_metadata_number(metadata, "rootfs_disk_bytes", "rootfsDiskBytes");
  if (!disk) return std::unexpected(std::move(disk.error()));
  out.rootfs_disk_bytes = *disk;
  return out;
}

// Member names and the omission of absent optional members come from the Record specialisation in
// the header, so a field added to the struct must be listed there to be sent.
std::string encode_complete_request(const CompleteSandboxTemplateBuildRequest& r) {
  return json::to_string(r);
}

}  // namespace cloud::sdk
