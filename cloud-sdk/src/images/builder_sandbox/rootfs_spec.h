#pragma once
// The builder's side of a template build: the prepare answer, the spec.json
// made from it (signed transfer grants put in, the local build's settings
// added), the disk-size conversions, and the completion request read back
// from the builder's metadata.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "images/build_error.h"
#include "images/dockerfile_plan.h"
#include "images/image_records.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kBuilderContextDir =
    "/var/lib/quillmarsh/rootfs-builder/build/context";
inline constexpr std::uint64_t kDefaultRootfsDiskBytes = 10737418240;  // 10 GiB

struct PreparedSandboxTemplateBuild {
  std::string build_id;
  std::string snapshot_id;
  std::optional<std::string> snapshot_uri;
  std::string rootfs_node_kind;
  std::optional<std::string> rootfs_format;
  PreparedRootfsBuilder builder;
  std::optional<PreparedRootfsParent> parent;
  std::optional<std::string> snapshot_rel_path;
};

struct CompleteSandboxTemplateBuildRequest {
  std::string snapshot_id;
  std::string snapshot_uri;
  std::string snapshot_format_version;
  std::uint64_t snapshot_size_bytes = 0;
  std::uint64_t rootfs_disk_bytes = 0;
  std::string rootfs_node_kind;
  std::optional<std::string> parent_manifest_uri;
  std::optional<std::string> rootfs_format;
};

BuildResult<std::uint64_t> disk_mb_to_bytes(std::uint64_t mb);
BuildResult<std::uint64_t> rootfs_disk_bytes_to_megabytes(std::uint64_t bytes);

// Puts the snapshot upload grant into the build document; the grant's uri.
BuildResult<std::string> attach_signed_upload(json::Value& spec, json::Value grant);
rt::awaitable<BuildResult<void>> validate_prepared_spec(const SandboxProxyClient& proxy,
                                                        const std::optional<PreparedRootfsParent>& parent,
                                                        json::Value& spec);
rt::awaitable<BuildResult<void>> check_additional_local_images(const SandboxProxyClient& proxy,
                                                               json::Value& spec);
// A copy of the build document with the local build's members set.
BuildResult<json::Value> build_rootfs_spec(const json::Value& prepared,
                                           const std::optional<PreparedRootfsParent>& parent,
                                           const DockerfilePlan& plan,
                                           std::optional<std::uint64_t> disk_mb,
                                           std::optional<std::string_view> credentials,
                                           bool docker_compat);

// The builder's metadata is a few short members (ids, a signed URI, sizes,
// format names): a few KiB at most. Past this much it is no metadata, and
// it is not read on.
inline constexpr std::size_t kBuilderMetadataLimit = std::size_t(1) << 20;  // 1 MiB
rt::awaitable<BuildResult<json::Value>> read_rootfs_builder_metadata(const SandboxProxyClient& proxy);
BuildResult<CompleteSandboxTemplateBuildRequest> parse_rootfs_builder_metadata(
    const PreparedSandboxTemplateBuild& prepared, const json::Value& metadata,
    const std::optional<std::string>& signed_uri, std::uint64_t target_bytes);

// The completion request as JSON, members in declared order.
std::string encode_complete_request(const CompleteSandboxTemplateBuildRequest& request);

}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Record<sdk::PreparedSandboxTemplateBuild> {
  using R = sdk::PreparedSandboxTemplateBuild;
  static constexpr std::string_view name = "struct PreparedSandboxTemplateBuild";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&R::build_id>("buildId"),
      json::field<&R::snapshot_id>("snapshotId"),
      json::field<&R::snapshot_uri>("snapshotUri"),
      json::field<&R::rootfs_node_kind>("rootfsNodeKind"),
      json::field<&R::rootfs_format>("rootfsFormat"),
      json::field<&R::builder>("builder"),
      json::field<&R::parent>("parent"),
      json::field<&R::snapshot_rel_path>("snapshotRelPath"),
  };
};

template <>
struct Record<sdk::CompleteSandboxTemplateBuildRequest> {
  using R = sdk::CompleteSandboxTemplateBuildRequest;
  static constexpr std::string_view name = "struct CompleteSandboxTemplateBuildRequest";
  static constexpr auto fields = std::tuple{
      json::field<&R::snapshot_id>("snapshotId"),
      json::field<&R::snapshot_uri>("snapshotUri"),
      json::field<&R::snapshot_format_version>("snapshotFormatVersion"),
      json::field<&R::snapshot_size_bytes>("snapshotSizeBytes"),
      json::field<&R::rootfs_disk_bytes>("rootfsDiskBytes"),
      json::field<&R::rootfs_node_kind>("rootfsNodeKind"),
      json::field<&R::parent_manifest_uri>("parentManifestUri").omit_if_absent(),
      json::field<&R::rootfs_format>("rootfsFormat").omit_if_absent(),
  };
};

}  // namespace cloud::json
