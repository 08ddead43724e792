/*
 * Plain structs hold the data, and the Enum and Record specialisations at the end tie their
 * members to JSON keys, so the generic json functions can read and write them without code for
 * each type. The tables sit beside the structs because a specialisation must be declared before
 * the first use that would instantiate it. A member added to a struct takes no part in JSON until
 * its table gets a field entry.
 */
#pragma once
// Records of image builds read from callers and services: image-build
// operations, the builder and parent of a prepared rootfs build, and
// application builds. Each is read and written through its json table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/record.h"

namespace cloud::sdk {

// A new kind has to be added in two more places: the Enum table below for JSON, and the switch in
// display() for Dockerfile text.
enum class ImageBuildOperationKind : std::uint8_t { COPY, RUN, ADD, ENV };

// The kind as written into Dockerfile text.
std::string_view display(ImageBuildOperationKind kind) noexcept;

// One step of a generated image definition.
struct ImageBuildOperation {
  // The initialiser only gives a fresh object a defined value; the table does not mark op as
  // defaulted, so COPY is not declared as the fallback for a missing key.
  ImageBuildOperationKind op = ImageBuildOperationKind::COPY;
  std::vector<std::string> args;
  // The map keeps its keys in byte order, whatever order the JSON had, and holds one value for
  // each key.
  std::map<std::string, std::string> options;
};

// The builder sandbox a prepared rootfs build asks for.
struct PreparedRootfsBuilder {
  std::string image;
  std::string command;
  // A double, so a share such as 0.5 can be held.
  double cpus = 0;
  // Signed, unlike disk_mb: a negative number fits the type here and has to be dealt with by
  // whoever uses it.
  std::int64_t memory_mb = 0;
  std::uint64_t disk_mb = 0;
};

// The parent image of a diff build.
struct PreparedRootfsParent {
  std::string parent_manifest_uri;
  std::optional<std::uint64_t> rootfs_disk_bytes;  // unknown when absent or null
};

// No member is optional, so an image without functions is an empty function_names list, not an
// absent one.
struct CreateApplicationBuildImageRequest {
  std::string key;
  std::string name;
  std::string context_tar_part_name;
  std::string context_sha256;
  std::vector<std::string> function_names;
};

// Only id and status are plain strings. The optionals keep an absent value apart from an empty
// one, so function_names can be unknown or a known empty list.
struct ApplicationBuildImageResponse {
  std::string id;
  std::optional<std::string> app_version_id;
  std::optional<std::string> key;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> finished_at;
  std::optional<std::vector<std::string>> function_names;
};

// Here status is optional, while each entry of image_builds has a plain one; code that handles
// both cannot treat them alike.
struct ApplicationBuildResponse {
  std::string id;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::string name;
  std::string version;
  std::optional<std::string> status;
  std::vector<ApplicationBuildImageResponse> image_builds;
};

// Compact JSON with every key, absent values as null.
std::string serialize_application_build_response(const ApplicationBuildResponse& build);

}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Enum<sdk::ImageBuildOperationKind> {
  // These are the JSON spellings, in upper case only. display() repeats the words in its own
  // switch, so a change here does not reach the Dockerfile text.
  static constexpr std::pair<std::string_view, sdk::ImageBuildOperationKind> values[] = {
      {"COPY", sdk::ImageBuildOperationKind::COPY},
      {"RUN", sdk::ImageBuildOperationKind::RUN},
      {"ADD", sdk::ImageBuildOperationKind::ADD},
      {"ENV", sdk::ImageBuildOperationKind::ENV}};
};

template <>
struct Record<sdk::ImageBuildOperation> {
  static constexpr std::string_view name = "struct ImageBuildOperation";
  // options is the one field marked defaulted: {"op":"RUN","args":["ls"]} leaves it as an empty
  // map.
  static constexpr auto fields = std::tuple{
      json::field<&sdk::ImageBuildOperation::op>("op"),
      json::field<&sdk::ImageBuildOperation::args>("args"),
      json::field<&sdk::ImageBuildOperation::options>("options").defaulted(),
  };
};

template <>
struct Record<sdk::PreparedRootfsBuilder> {
  static constexpr std::string_view name = "struct PreparedRootfsBuilder";
  static constexpr std::string_view surplus_expected = "fewer elements in array";
  // The keys memoryMb and diskMb differ from the member names, so a member can be renamed without
  // changing the JSON as long as its string stays.
  static constexpr auto fields = std::tuple{
      json::field<&sdk::PreparedRootfsBuilder::image>("image"),
      json::field<&sdk::PreparedRootfsBuilder::command>("command"),
      json::field<&sdk::PreparedRootfsBuilder::cpus>("cpus"),
      json::field<&sdk::PreparedRootfsBuilder::memory_mb>("memoryMb"),
      json::field<&sdk::PreparedRootfsBuilder::disk_mb>("diskMb"),
  };
};

template <>
struct Record<sdk::PreparedRootfsParent> {
  static constexpr std::string_view name = "struct PreparedRootfsParent";
  static constexpr std::string_view surplus_expected = "fewer elements in array";
  static constexpr auto fields = std::tuple{
      json::field<&sdk::PreparedRootfsParent::parent_manifest_uri>("parentManifestUri"),
      json::field<&sdk::PreparedRootfsParent::rootfs_disk_bytes>("rootfsDiskBytes"),
  };
};

template <>
struct Record<sdk::CreateApplicationBuildImageRequest> {
  using R = sdk::CreateApplicationBuildImageRequest;
  static constexpr std::string_view name = "struct CreateApplicationBuildImageRequest";
  static constexpr auto fields = std::tuple{
      json::field<&R::key>("key"),
      json::field<&R::name>("name"),
      json::field<&R::context_tar_part_name>("context_tar_part_name"),
      json::field<&R::context_sha256>("context_sha256"),
      json::field<&R::function_names>("function_names"),
  };
};

template <>
struct Record<sdk::ApplicationBuildImageResponse> {
  using R = sdk::ApplicationBuildImageResponse;
  static constexpr std::string_view name = "struct ApplicationBuildImageResponse";
  // Equals the number of fields listed below, the optional ones included.
  static constexpr std::size_t positional_minimum = 11;
  static constexpr auto fields = std::tuple{
      json::field<&R::id>("id"),
      json::field<&R::app_version_id>("app_version_id"),
      json::field<&R::key>("key"),
      json::field<&R::name>("name"),
      json::field<&R::description>("description"),
      json::field<&R::status>("status"),
      json::field<&R::error_message>("error_message"),
      json::field<&R::created_at>("created_at"),
      json::field<&R::updated_at>("updated_at"),
      json::field<&R::finished_at>("finished_at"),
      json::field<&R::function_names>("function_names"),
  };
};

template <>
struct Record<sdk::ApplicationBuildResponse> {
  using R = sdk::ApplicationBuildResponse;
  static constexpr std::string_view name = "struct ApplicationBuildResponse";
  // Again the full count of the fields below, three of them optional.
  static constexpr std::size_t positional_minimum = 7;
  // The elements of image_builds go through the ApplicationBuildImageResponse table, which is
  // declared above this one.
  static constexpr auto fields = std::tuple{
      json::field<&R::id>("id"),
      json::field<&R::organization_id>("organization_id"),
      json::field<&R::project_id>("project_id"),
      json::field<&R::name>("name"),
      json::field<&R::version>("version"),
      json::field<&R::status>("status"),
      json::field<&R::image_builds>("image_builds"),
  };
};

}  // namespace cloud::json
