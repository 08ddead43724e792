/*
 * Turns a received answer of the native filesystem service into its typed record. Every reader
 * hands the response on to read_artifact_record, and the record type named there is what selects
 * the field table used for decoding. Those tables come from native_tables.h, so that include has
 * to stay although nothing below names it.
 */
#include "artifact_storage/filesystem/native_records.h"

#include "artifact_storage/filesystem/native_tables.h"
#include "artifact_storage/storage_response.h"

namespace cloud::sdk {

rt::awaitable<Result<NativeReadPlanPage>> fetch_native_read_plan_page(Response response) {
  return read_artifact_record<NativeReadPlanPage>(std::move(response));
}
rt::awaitable<Result<NativeHeadResponse>> fetch_native_head(Response response) {
  return read_artifact_record<NativeHeadResponse>(std::move(response));
}
rt::awaitable<Result<NativeDirectPublishResponse>> fetch_native_publish_result(Response response) {
  return read_artifact_record<NativeDirectPublishResponse>(std::move(response));
}
rt::awaitable<Result<NativeDirectUploadLeaseResponse>> fetch_native_upload_lease(Response response) {
  return read_artifact_record<NativeDirectUploadLeaseResponse>(std::move(response));
}
rt::awaitable<Result<NativeDirectBlobTargetsResponse>> fetch_native_blob_targets(
    Response response) {
  return read_artifact_record<NativeDirectBlobTargetsResponse>(std::move(response));
}

}  // namespace cloud::sdk
