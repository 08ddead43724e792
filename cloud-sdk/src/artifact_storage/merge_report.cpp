/*
 * Turns the answer to a merge request into a report, with 409 handled apart because it may carry
 * one too.
 */
#include "artifact_storage/merge_report.h"

#include "artifact_storage/storage_answers.h"
#include "artifact_storage/storage_readers.h"

namespace cloud::sdk {

rt::awaitable<Result<MergeReport>> read_merge_report(Response response) {
  if (response.status() == 409) {
    // Kept in its own variable so that it can become the error text.
    std::string text = co_await response.text_or("");
    auto report = read_merge_report_json(text);
    if (report) co_return std::move(*report);
    co_return std::unexpected(ClientError::server(409, std::move(text)));
  }
  co_return co_await read_record_answer<MergeReport>(std::move(response), &read_merge_report_json);
}

}  // namespace cloud::sdk
