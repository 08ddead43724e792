#pragma once
// Readers of the sandbox API's answers and of Python's request texts.

#include <string>
#include <string_view>

#include "foundation/json/error.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

// Answer bodies: the record, or the reader's error with the failing path.
DecodeResult<SandboxInfo> deserialize_sandbox_info(std::string_view text);
DecodeResult<std::vector<SandboxInfo>> deserialize_list_sandboxes(std::string_view text);
DecodeResult<ArchivedSandboxInfo> deserialize_archived_sandbox(std::string_view text);
DecodeResult<ListArchivedSandboxesResponse> deserialize_archived_sandboxes_page(std::string_view text);
DecodeResult<CreateSandboxResponse> deserialize_create_sandbox_response(std::string_view text);
DecodeResult<SandboxAccepted> deserialize_sandbox_accepted(std::string_view text);
DecodeResult<ClaimSandboxResponse> deserialize_claim_sandbox_response(std::string_view text);
DecodeResult<CopySandboxResponse> deserialize_copy_sandbox_response(std::string_view text);
DecodeResult<SnapshotInfo> deserialize_snapshot_info(std::string_view text);
DecodeResult<std::vector<SnapshotInfo>> deserialize_list_snapshots(std::string_view text);
DecodeResult<CreateSnapshotResponse> deserialize_create_snapshot_response(std::string_view text);
DecodeResult<SandboxLogsResponse> deserialize_sandbox_logs_response(std::string_view text);
DecodeResult<SandboxProcessLogFiltersResponse> deserialize_sandbox_log_processes(std::string_view text);
DecodeResult<SandboxPoolInfo> deserialize_sandbox_pool_info(std::string_view text);
DecodeResult<std::vector<SandboxPoolInfo>> deserialize_list_pools(std::string_view text);
DecodeResult<CreateSandboxPoolResponse> deserialize_create_pool_response(std::string_view text);

// Expected-type texts of the invalid-type errors.
inline constexpr std::string_view describe_expected_sandbox_info = "struct SandboxInfo";
inline constexpr std::string_view describe_expected_archived_sandbox_info =
    "struct ArchivedSandboxInfo";

// Request texts from Python. A failure is shown to Python as
// invalid_payload_message(error).
json::Result<CreateSandboxRequest> parse_create_sandbox_request(std::string_view text);
json::Result<UpdateSandboxRequest> parse_update_sandbox_request(std::string_view text);
json::Result<GetSandboxLogsRequest> parse_get_sandbox_logs_request(std::string_view text);
json::Result<ClaimSandboxRequest> parse_claim_sandbox_request(std::string_view text);
json::Result<CreateSandboxPoolRequest> parse_create_pool_request(std::string_view text);
json::Result<UpdateSandboxPoolRequest> parse_update_pool_request(std::string_view text);

// "invalid JSON payload: {reader message} at line {} column {}".
std::string invalid_payload_message(const json::Error& error);

// A log level from its exact text.
json::Result<SandboxLogLevel> parse_sandbox_log_level(std::string_view text);

}  // namespace cloud::sdk
