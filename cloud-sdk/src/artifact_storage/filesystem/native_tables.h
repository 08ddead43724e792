/*
 * Ties the native filesystem structs to their JSON form: a table pairs member pointers with wire
 * keys, and the JSON kit picks the table by the type being decoded or written. Code that reads or
 * writes one of these types has to include this header first, since a specialization must be
 * declared before its first use. Members and keys are separate, so a C++ member can be renamed
 * without touching the wire, while changing a quoted key changes the protocol.
 */
#pragma once
// JSON tables of the native filesystem answers and of the publish body
// (JSON kit declarations).

#include <tuple>

#include "artifact_storage/filesystem/native_publish.h"
#include "artifact_storage/filesystem/native_records.h"
#include "artifact_storage/storage_tables.h"

namespace cloud::json {

template <>
struct Record<sdk::NativeReadPlanPage> {
  static constexpr std::string_view name = "struct NativeReadPlanPage";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeReadPlanPage::parts>("parts"),
      field<&sdk::NativeReadPlanPage::logical_len>("logical_len"),
      field<&sdk::NativeReadPlanPage::inline_base64>("inline_base64"),
      field<&sdk::NativeReadPlanPage::content_id>("content_id"),
      field<&sdk::NativeReadPlanPage::hash_algorithm>("hash_algorithm"),
      field<&sdk::NativeReadPlanPage::next_offset>("next_offset"),
  };
};

template <>
struct Record<sdk::NativeHeadResponse> {
  static constexpr std::string_view name = "struct NativeHeadResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeHeadResponse::generation>("generation"),
      field<&sdk::NativeHeadResponse::snapshot_id>("snapshot_id"),
  };
};

template <>
struct Record<sdk::NativeDirectPublishResponse> {
  static constexpr std::string_view name = "struct NativeDirectPublishResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeDirectPublishResponse::version_id>("version_id"),
      field<&sdk::NativeDirectPublishResponse::previous_version_id>("previous_version_id"),
  };
};

// Of these members targets alone is marked defaulted(): a lease answer without that key decodes to
// an empty list.
template <>
struct Record<sdk::NativeDirectUploadLeaseResponse> {
  static constexpr std::string_view name = "struct NativeDirectUploadLeaseResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeDirectUploadLeaseResponse::lease_id>("lease_id"),
      field<&sdk::NativeDirectUploadLeaseResponse::expires_at_ms>("expires_at_ms"),
      field<&sdk::NativeDirectUploadLeaseResponse::transport>("transport"),
      field<&sdk::NativeDirectUploadLeaseResponse::checksum_algorithm>("checksum_algorithm"),
      field<&sdk::NativeDirectUploadLeaseResponse::max_blob_bytes>("max_blob_bytes"),
      field<&sdk::NativeDirectUploadLeaseResponse::max_targets_per_request>(
          "max_targets_per_request"),
      field<&sdk::NativeDirectUploadLeaseResponse::max_parts_per_file>("max_parts_per_file"),
      field<&sdk::NativeDirectUploadLeaseResponse::targets>("targets").defaulted(),
  };
};

// Here targets is not defaulted, unlike the member of the same key in the lease answer, because
// the targets are all this record carries.
template <>
struct Record<sdk::NativeDirectBlobTargetsResponse> {
  static constexpr std::string_view name = "struct NativeDirectBlobTargetsResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeDirectBlobTargetsResponse::targets>("targets"),
  };
};

template <>
struct Record<sdk::NativeMutationPut> {
  static constexpr std::string_view name = "struct NativeMutationPut";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeMutationPut::path>("path"),
      field<&sdk::NativeMutationPut::blobs>("blobs"),
  };
};

template <>
struct Tagged<sdk::NativePublishMutation> {
  static constexpr std::string_view name = "internally tagged enum NativePublishMutation";
  static constexpr std::string_view tag = "type";
  // The names stand in the order of the alternatives of sdk::NativePublishMutation: put at 0,
  // delete at 1, move at 2, copy at 3. A new kind of change needs its alternative and its name at
  // the same position, and the array size raised with them.
  static constexpr std::array<std::string_view, 4> variants = {"put", "delete", "move", "copy"};
};

template <>
struct Record<sdk::NativePublishBody> {
  static constexpr std::string_view name = "struct NativePublishBody";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativePublishBody::operation_id>("operation_id"),
      field<&sdk::NativePublishBody::message>("message"),
      field<&sdk::NativePublishBody::expected_version_id>("expected_version_id"),
      field<&sdk::NativePublishBody::lease_id>("lease_id"),
      field<&sdk::NativePublishBody::uploads>("uploads"),
      field<&sdk::NativePublishBody::mutations>("mutations"),
      field<&sdk::NativePublishBody::retain_as_snapshot>("retain_as_snapshot"),
  };
};

}  // namespace cloud::json
