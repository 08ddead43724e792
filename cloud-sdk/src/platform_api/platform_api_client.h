#pragma once
// The platform API of one namespace: applications, request runs with their
// progress, request metadata and output, and secrets. Every operation makes
// one attempt from its own copies of the inputs; retrying is the caller's.
// Every value placed in a path fills exactly one percent-encoded segment.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/client_error.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"

namespace cloud::sdk {

// "/v1/namespaces/{ns}/applications"
std::string applications_path(std::string_view namespace_);
// "/v1/namespaces/{ns}/applications/{application}"
std::string application_path(std::string_view namespace_, std::string_view application);
// "/v1/namespaces/{ns}/applications/{application}/requests/{id}", then "/{tail}"
// when a tail is given.
std::string request_path(std::string_view namespace_, std::string_view application,
                         std::string_view request_id, std::string_view tail = {});
// "/v1/namespaces/{ns}/secrets"
std::string secrets_path(std::string_view namespace_);
// "/v1/namespaces/{ns}/sandbox-images/{image}"
std::string sandbox_image_path(std::string_view namespace_, std::string_view image_name);

// One input of a request run.
struct RequestInput {
  std::string name;
  std::string data;
  std::string content_type;
};

// A request output and its content type ("" when absent or not visible ASCII).
struct RequestOutput {
  std::string body;
  std::string content_type;
};

// Applications.
rt::awaitable<Result<std::string>> api_client_applications_json(HttpTransport transport,
                                                                       std::string path);
rt::awaitable<Result<std::string>> api_client_application_manifest_json(
    HttpTransport transport, std::string path);
rt::awaitable<Result<void>> api_client_delete_application(HttpTransport transport,
                                                                 std::string path);
// POSTs the four-part upload form (code, its content type, the manifest, the
// upgrade flag) under a fresh boundary.
rt::awaitable<Result<void>> api_client_upsert_application(HttpTransport transport,
                                                                 std::string namespace_,
                                                                 std::string manifest_json,
                                                                 std::string code_zip,
                                                                 bool upgrade_running_requests);

// Requests. No input: an empty body; one input named "0": its bytes as the
// raw body under its content type; otherwise a multipart form, one part per
// input. The answer's string "request_id" is the result.
rt::awaitable<Result<std::string>> api_client_run_request(HttpTransport transport,
                                                                 std::string namespace_,
                                                                 std::string application,
                                                                 std::vector<RequestInput> inputs);
// Follows the progress stream until an event whose JSON data is an object
// with the key "RequestFinished". An early end is an EventSource error.
rt::awaitable<Result<void>> api_client_wait_on_request_completion(HttpTransport transport,
                                                                         std::string path);
rt::awaitable<Result<std::string>> api_client_request_metadata_json(HttpTransport transport,
                                                                           std::string path);
// The output with a 300 s limit on the whole exchange.
rt::awaitable<Result<RequestOutput>> api_client_request_output_bytes(HttpTransport transport,
                                                                            std::string path);

// Sandbox images: a DELETE whose answer is not read.
rt::awaitable<Result<void>> api_client_delete_sandbox_image(HttpTransport transport,
                                                                   std::string path);

// Secrets: the first max(page_size, 0) records of the platform's array,
// each reduced to {"createdAt", "id", "name"}, with the paging block.
rt::awaitable<Result<std::string>> api_client_list_secrets_json(HttpTransport transport,
                                                                       std::string path,
                                                                       std::int32_t page_size);

}  // namespace cloud::sdk
