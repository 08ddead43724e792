#pragma once
// The answer of a merge request: a report, also from a 409 answer.

#include "artifact_storage/storage_records.h"
#include "core/client.h"

namespace cloud::sdk {

// 2xx: the report, or Client "bad response body: {}". 409: the report when
// the body holds one, else Server 409 with the body text. Any other status:
// Server with the body text. The body is read once.
rt::awaitable<Result<MergeReport>> read_merge_report(Response response);

}  // namespace cloud::sdk
