#include "artifact_storage/filesystem/native_records.h"

#include "artifact_storage/filesystem/native_tables.h"
#include "artifact_storage/storage_response.h"


namespace cloud::sdk {

namespace {

template <class T>
rt::awaitable<Result<T>> read_native_record(Response response) {
  auto checked = co_await check_artifact_storage_response(std::move(response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto body = co_await checked->bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = decode_body<T>(*body);
  if (!value) co_return std::unexpected(ClientError::json_at_path(std::move(value.error())));
  co_return std::move(*value);
}

}  // namespace

rt::awaitable<Result<NativeReadPlanPage>> fetch_native_read_plan_page(Response response) {
  return read_native_record<NativeReadPlanPage>(std::move(response));
}
rt::awaitable<Result<NativeHeadResponse>> fetch_native_head(Response response) {
  return read_native_record<NativeHeadResponse>(std::move(response));
}
rt::awaitable<Result<NativeDirectPublishResponse>> fetch_native_publish_result(Response response) {
  return read_native_record<NativeDirectPublishResponse>(std::move(response));
}
rt::awaitable<Result<NativeDirectUploadLeaseResponse>> fetch_native_upload_lease(Response response) {
  return read_native_record<NativeDirectUploadLeaseResponse>(std::move(response));
}
rt::awaitable<Result<NativeDirectBlobTargetsResponse>> fetch_native_blob_targets(
    Response response) {
  return read_native_record<NativeDirectBlobTargetsResponse>(std::move(response));
}

}  // namespace cloud::sdk
