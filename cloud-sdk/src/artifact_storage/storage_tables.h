/*
 * Maps each storage record to its JSON form at compile time, by specializing the kit's Record,
 * Tagged and Codec templates. A table pairs member pointers with keys, and the kit walks that list
 * when a record is read or written, so the order of entries is the order of members in the output
 * and of places in the array form. Nested records go through their own tables, which is why the
 * table of a part stands before the table of the whole. The specializations must be visible
 * wherever these types are read or written with the kit.
 */
#pragma once
// JSON tables of the artifact storage records (JSON kit declarations).
// Included by code that reads or writes these records with the kit.

#include <tuple>

#include "artifact_storage/storage_records.h"
#include "foundation/codec/hex.h"
#include "foundation/json/record.h"

namespace cloud::json {

// Only kind may be left out of an answer; the other four members have to be present.
template <>
struct Record<sdk::Repo> {
  static constexpr std::string_view name = "struct Repo";
  static constexpr auto fields = std::tuple{
      field<&sdk::Repo::name>("name"),
      field<&sdk::Repo::full_name>("full_name"),
      field<&sdk::Repo::default_branch>("default_branch"),
      field<&sdk::Repo::status>("status"),
      field<&sdk::Repo::kind>("kind").defaulted(),
  };
};

// All three members are strings, so swapping two entries would still compile but would put values
// in the wrong places of the array form.
template <>
struct Record<sdk::Branch> {
  static constexpr std::string_view name = "struct Branch";
  static constexpr auto fields = std::tuple{
      field<&sdk::Branch::name>("name"),
      field<&sdk::Branch::ref_name>("ref_name"),
      field<&sdk::Branch::oid>("oid"),
  };
};

template <>
struct Record<sdk::GitRef> {
  static constexpr std::string_view name = "struct GitRef";
  static constexpr auto fields = std::tuple{
      field<&sdk::GitRef::name>("name"),
      field<&sdk::GitRef::oid>("oid"),
  };
};

// Each element of repos goes through the Repo table above, so its default for kind applies inside
// the list as well.
template <>
struct Record<sdk::ListReposResponse> {
  static constexpr std::string_view name = "struct ListReposResponse";
  static constexpr auto fields = std::tuple{
      field<&sdk::ListReposResponse::project>("project"),
      field<&sdk::ListReposResponse::repos>("repos"),
      field<&sdk::ListReposResponse::next_after>("next_after"),
  };
};

// The mode travels as a decimal number: octal 100755 is written as 33261.
template <>
struct Record<sdk::MergeEntry> {
  static constexpr std::string_view name = "struct MergeEntry";
  static constexpr auto fields = std::tuple{
      field<&sdk::MergeEntry::mode>("mode"),
      field<&sdk::MergeEntry::oid>("oid"),
  };
};

template <>
struct Record<sdk::MergeConflict> {
  static constexpr std::string_view name = "struct MergeConflict";
  // All six places must be filled in the array form, although potential has a default and the
  // three sides may be null. Dropping potential there would shift ours, base and theirs by one
  // place.
  static constexpr std::size_t positional_minimum = 6;
  static constexpr auto fields = std::tuple{
      field<&sdk::MergeConflict::path>("path"),
      field<&sdk::MergeConflict::kind>("kind"),
      field<&sdk::MergeConflict::potential>("potential").defaulted(),
      field<&sdk::MergeConflict::ours>("ours"),
      field<&sdk::MergeConflict::base>("base"),
      field<&sdk::MergeConflict::theirs>("theirs"),
  };
};

// Has no defaults: a report whose stats lack one of these counters does not decode.
template <>
struct Record<sdk::MergeStats> {
  static constexpr std::string_view name = "struct MergeStats";
  static constexpr auto fields = std::tuple{
      field<&sdk::MergeStats::trees_read>("trees_read"),
      field<&sdk::MergeStats::entries_compared>("entries_compared"),
      field<&sdk::MergeStats::blobs_merged>("blobs_merged"),
      field<&sdk::MergeStats::wall_ms>("wall_ms"),
  };
};

template <>
struct Record<sdk::MergeReport> {
  static constexpr std::string_view name = "struct MergeReport";
  // merge_base may be null but must stand in the array form.
  static constexpr std::size_t positional_minimum = 9;
  // The first nine entries, ours to stats, match the minimum above. commit and fast_forwarded come
  // tenth and eleventh, so an array of 9, 10 or 11 values is long enough. Inserting an entry
  // before stats means raising the minimum too.
  static constexpr auto fields = std::tuple{
      field<&sdk::MergeReport::ours>("ours"),
      field<&sdk::MergeReport::theirs>("theirs"),
      field<&sdk::MergeReport::merge_base>("merge_base"),
      field<&sdk::MergeReport::clean>("clean"),
      field<&sdk::MergeReport::fast_forward>("fast_forward"),
      field<&sdk::MergeReport::already_merged>("already_merged"),
      field<&sdk::MergeReport::changed_paths>("changed_paths"),
      field<&sdk::MergeReport::conflicts>("conflicts"),
      field<&sdk::MergeReport::stats>("stats"),
      field<&sdk::MergeReport::commit>("commit"),
      field<&sdk::MergeReport::fast_forwarded>("fast_forwarded").defaulted(),
  };
};

// Has the same shape as MergeEntry but its own table, so the two can change apart and each keeps
// its own type name.
template <>
struct Record<sdk::ConflictTerm> {
  static constexpr std::string_view name = "struct ConflictTerm";
  static constexpr auto fields = std::tuple{
      field<&sdk::ConflictTerm::mode>("mode"),
      field<&sdk::ConflictTerm::oid>("oid"),
  };
};

template <>
struct Record<sdk::ConflictPath> {
  static constexpr std::string_view name = "struct ConflictPath";
  // The list itself must be present, so a missing terms is an error and not an empty list. Single
  // elements may be null, and they hold their position.
  static constexpr auto fields = std::tuple{
      field<&sdk::ConflictPath::path>("path"),
      field<&sdk::ConflictPath::kind>("kind"),
      field<&sdk::ConflictPath::terms>("terms").required(),
  };
};

template <>
struct Record<sdk::OperationRef> {
  static constexpr std::string_view name = "struct OperationRef";
  // Both old and new may be null, but an array must still hold all three places, as in a name
  // followed by null and an oid.
  static constexpr std::size_t positional_minimum = 3;
  // The key "new" belongs to the member new_, whose name differs only because of the C++ keyword.
  static constexpr auto fields = std::tuple{
      field<&sdk::OperationRef::name>("name"),
      field<&sdk::OperationRef::old>("old"),
      field<&sdk::OperationRef::new_>("new"),
  };
};

template <>
struct Record<sdk::Operation> {
  static constexpr std::string_view name = "struct Operation";
  // Counts op_id to pack_bytes. The last two entries, conflicted and native_snapshot, may be
  // missing from the end of an array, so new optional trailing members belong after them and leave
  // this number alone.
  static constexpr std::size_t positional_minimum = 16;
  static constexpr auto fields = std::tuple{
      field<&sdk::Operation::op_id>("op_id"),
      field<&sdk::Operation::repo>("repo"),
      field<&sdk::Operation::network>("network"),
      field<&sdk::Operation::parent_op_id>("parent_op_id"),
      field<&sdk::Operation::actor>("actor"),
      field<&sdk::Operation::at_secs>("at_secs"),
      field<&sdk::Operation::kind>("kind"),
      field<&sdk::Operation::result>("result"),
      field<&sdk::Operation::refs>("refs"),
      field<&sdk::Operation::pack_ids>("pack_ids"),
      field<&sdk::Operation::old_pack_ids>("old_pack_ids"),
      field<&sdk::Operation::related_repo>("related_repo"),
      field<&sdk::Operation::status>("status"),
      field<&sdk::Operation::old_pack_count>("old_pack_count"),
      field<&sdk::Operation::object_count>("object_count"),
      field<&sdk::Operation::pack_bytes>("pack_bytes"),
      field<&sdk::Operation::conflicted>("conflicted").defaulted(),
      field<&sdk::Operation::native_snapshot>("native_snapshot"),
  };
};

template <>
struct Record<sdk::CommitJobReadBack> {
  // Taken from the constant in storage_records.h, so code that includes only that header uses the
  // same text.
  static constexpr std::string_view name = sdk::describe_expected_commit_job_read_back;
  static constexpr auto fields = std::tuple{
      field<&sdk::CommitJobReadBack::done>("done"),
      field<&sdk::CommitJobReadBack::total>("total"),
  };
};

template <>
struct Record<sdk::CommitJobError> {
  static constexpr std::string_view name = sdk::describe_expected_commit_job_error;
  // Every member has a default, so an empty object decodes to an error with empty texts that is
  // not retryable.
  static constexpr auto fields = std::tuple{
      field<&sdk::CommitJobError::kind>("kind").defaulted(),
      field<&sdk::CommitJobError::message>("message").defaulted(),
      field<&sdk::CommitJobError::retryable>("retryable").defaulted(),
  };
};

template <>
struct Record<sdk::CommitJobStatus> {
  static constexpr std::string_view name = sdk::describe_expected_commit_job_status;
  // Only job_id and state are mandatory; the other ten are optionals. None of them is marked for
  // omission, so a status written back shows unset members as null.
  static constexpr auto fields = std::tuple{
      field<&sdk::CommitJobStatus::job_id>("job_id"),
      field<&sdk::CommitJobStatus::state>("state"),
      field<&sdk::CommitJobStatus::generation>("generation"),
      field<&sdk::CommitJobStatus::poll_url>("poll_url"),
      field<&sdk::CommitJobStatus::phase>("phase"),
      field<&sdk::CommitJobStatus::read_back>("read_back"),
      field<&sdk::CommitJobStatus::commit>("commit"),
      field<&sdk::CommitJobStatus::tree>("tree"),
      field<&sdk::CommitJobStatus::ref_name>("ref_name"),
      field<&sdk::CommitJobStatus::parent>("parent"),
      field<&sdk::CommitJobStatus::created>("created"),
      field<&sdk::CommitJobStatus::error>("error"),
  };
};

template <>
struct Record<sdk::TreeEntry> {
  static constexpr std::string_view name = "struct TreeEntry";
  // size may be null but keeps its place: an array for an entry without a size has four values,
  // the last one null.
  static constexpr std::size_t positional_minimum = 4;
  static constexpr auto fields = std::tuple{
      field<&sdk::TreeEntry::name>("name"),
      field<&sdk::TreeEntry::oid>("oid"),
      field<&sdk::TreeEntry::mode>("mode"),
      field<&sdk::TreeEntry::size>("size"),
  };
};

template <>
struct Record<sdk::NativeReadPart> {
  static constexpr std::string_view name = "struct NativeReadPart";
  // Covers all eight entries, including stored_checksum_sha256 and url, which may be null at the
  // end of the array but not cut off.
  static constexpr std::size_t positional_minimum = 8;
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeReadPart::offset>("offset"),
      field<&sdk::NativeReadPart::stored_len>("stored_len"),
      field<&sdk::NativeReadPart::logical_len>("logical_len"),
      field<&sdk::NativeReadPart::compression>("compression"),
      field<&sdk::NativeReadPart::content_id>("content_id"),
      field<&sdk::NativeReadPart::hash_algorithm>("hash_algorithm"),
      field<&sdk::NativeReadPart::stored_checksum_sha256>("stored_checksum_sha256"),
      field<&sdk::NativeReadPart::url>("url"),
  };
};

template <>
struct Record<sdk::NativeDirectBlobTarget> {
  static constexpr std::string_view name = "struct NativeDirectBlobTarget";
  // As above, the two trailing optionals must stand as null when they have no value.
  static constexpr std::size_t positional_minimum = 5;
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeDirectBlobTarget::blob_id>("blob_id"),
      field<&sdk::NativeDirectBlobTarget::logical_len>("logical_len"),
      field<&sdk::NativeDirectBlobTarget::already_present>("already_present"),
      field<&sdk::NativeDirectBlobTarget::url>("url"),
      field<&sdk::NativeDirectBlobTarget::checksum_sha256>("checksum_sha256"),
  };
};

template <>
struct Record<sdk::NativeFilesystemSnapshot> {
  static constexpr std::string_view name = "struct NativeFilesystemSnapshot";
  // permanence_epoch may be missing and is then 0, so a decoded 0 does not tell whether the answer
  // named it.
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeFilesystemSnapshot::snapshot_id>("snapshot_id"),
      field<&sdk::NativeFilesystemSnapshot::created_at_ms>("created_at_ms"),
      field<&sdk::NativeFilesystemSnapshot::message>("message"),
      field<&sdk::NativeFilesystemSnapshot::snapshot_class>("snapshot_class"),
      field<&sdk::NativeFilesystemSnapshot::permanence_epoch>("permanence_epoch").defaulted(),
  };
};

// serialize_native_blob_targets_request writes blobs one at a time through this table and supplies
// the surrounding "blobs" member itself.
template <>
struct Record<sdk::NativeDirectBlob> {
  static constexpr std::string_view name = "struct NativeDirectBlob";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeDirectBlob::blob_id>("blob_id"),
      field<&sdk::NativeDirectBlob::logical_len>("logical_len"),
  };
};

// Lists only the member of the mutation; the "type" key comes from the Tagged specialization below
// and must not be added here.
template <>
struct Record<sdk::NativeMutationDelete> {
  static constexpr std::string_view name = "struct NativeMutationDelete";
  static constexpr auto fields = std::tuple{field<&sdk::NativeMutationDelete::path>("path")};
};
template <>
struct Record<sdk::NativeMutationMove> {
  static constexpr std::string_view name = "struct NativeMutationMove";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeMutationMove::from>("from"),
      field<&sdk::NativeMutationMove::to>("to"),
  };
};
// Has the same keys as the move table, so in the JSON the tag alone tells a copy from a move.
template <>
struct Record<sdk::NativeMutationCopy> {
  static constexpr std::string_view name = "struct NativeMutationCopy";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeMutationCopy::from>("from"),
      field<&sdk::NativeMutationCopy::to>("to"),
  };
};
template <>
struct Tagged<sdk::NativeMutation> {
  static constexpr std::string_view name = "internally tagged enum NativeMutation";
  static constexpr std::string_view tag = "type";
  // Matched to the alternatives of NativeMutation by position, so both lists must keep the same
  // order and length. A move is alternative 1 and gets the second name, giving an object with
  // "type" set to "move" beside "from" and "to". Swapping two names here would compile and send
  // the wrong operation.
  static constexpr std::array<std::string_view, 3> variants = {"delete", "move", "copy"};
};

// The three members are mandatory, and an empty mutations list is still written as an empty array.
template <>
struct Record<sdk::NativeMutationsRequest> {
  static constexpr std::string_view name = "struct NativeMutationsRequest";
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeMutationsRequest::operation_id>("operation_id"),
      field<&sdk::NativeMutationsRequest::message>("message"),
      field<&sdk::NativeMutationsRequest::mutations>("mutations"),
  };
};

// A chunk's SHA-256 digest goes out as lowercase hex; the service never sends
// one back in this form, so there is no reading side.
template <>
struct Codec<std::array<std::uint8_t, 32>> {
  static void write(Writer& w, const std::array<std::uint8_t, 32>& v) {
    std::string text;
    // Appends two digits for each byte, so 32 bytes give 64 characters; the byte 0x0a becomes
    // "0a". The view carries an explicit size because a digest may contain zero bytes.
    codec::hex_encode_append(
        text, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    w.string(text);
  }
};

// The hash goes through the codec above, which only writes, so this record cannot be decoded.
template <>
struct Record<sdk::IngestChunkRef> {
  static constexpr std::string_view name = "struct IngestChunkRef";
  static constexpr auto fields = std::tuple{
      field<&sdk::IngestChunkRef::hash>("hash"),
      field<&sdk::IngestChunkRef::size>("size"),
  };
};

// Only what a file carries is sent: an inline, uploaded or known file, or a deletion.
template <>
struct Record<sdk::IngestFileEntry> {
  static constexpr std::string_view name = "struct IngestFileEntry";
  // Each omission has its own test: chunks is dropped when the list is empty, the optionals when
  // they are unset, and delete when it is false. A plain deletion is thus just "path" and
  // "delete":true. Nothing here makes the choices exclude each other, so whoever fills the entry
  // sets only the ones that apply.
  static constexpr auto fields = std::tuple{
      field<&sdk::IngestFileEntry::path>("path"),
      field<&sdk::IngestFileEntry::chunks>("chunks").omit_if_empty(),
      field<&sdk::IngestFileEntry::content>("content").omit_if_absent(),
      field<&sdk::IngestFileEntry::file_token>("file_token").omit_if_absent(),
      field<&sdk::IngestFileEntry::oid>("oid").omit_if_absent(),
      field<&sdk::IngestFileEntry::delete_>("delete").omit_when([](const bool& d) { return !d; }),
      field<&sdk::IngestFileEntry::mode>("mode").omit_if_absent(),
  };
};

// token and oid are mandatory, while a missing deduplicated reads as false.
template <>
struct Record<sdk::BatchFileRespWire> {
  static constexpr std::string_view name = sdk::describe_expected_batch_file_resp_wire;
  static constexpr auto fields = std::tuple{
      field<&sdk::BatchFileRespWire::token>("token"),
      field<&sdk::BatchFileRespWire::oid>("oid"),
      field<&sdk::BatchFileRespWire::deduplicated>("deduplicated").defaulted(),
  };
};

}  // namespace cloud::json
