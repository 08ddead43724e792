// Fetches one durable blob by its read plan (a pre-signed URL, or a local
// file:// URL) and hands its bytes over only when their length and SHA-256
// are the reference's. Keeps no state, logs nothing, never retries.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "agent_error.h"
#include "foundation/http/http_client.h"
#include "wire/blob.h"

namespace cloud::agent {

// The agent's client for object-store transfers with its total per-request
// time-out (connection, request and the whole body).
struct ObjectTransferClient {
  http::Client http;
  std::chrono::nanoseconds timeout = std::chrono::hours(1);
};

// Fails with (outermost text): "Function Service returned unsupported blob
// read method {}", "parse local function input URL", "local function input
// URL is not a file path", "read local function input", "download function
// input", "object store rejected function input download with {}", "read
// function input response", "downloaded blob size does not match durable
// reference", "downloaded blob digest does not match durable reference".
http::awaitable<std::expected<std::string, AgentError>> download_function_input(
    AgentReadPlan plan, const ObjectTransferClient& client, const BlobReference& reference);

// The local path a file:// URL names: no host or "localhost", an absolute
// path, each segment percent-decoded; a NUL in it is refused.
std::expected<std::string, AgentError> local_input_path(std::string_view url);
// The same rules under the caller's two messages.
std::expected<std::string, AgentError> local_file_path(std::string_view url, std::string_view parse_failed,
                                                       std::string_view not_a_path);

}  // namespace cloud::agent
