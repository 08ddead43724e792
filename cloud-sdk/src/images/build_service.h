#pragma once
// The platform's build service below a caller-given service path: image
// builds (start, read, cancel) and application builds with one context
// archive per image. Every operation makes one attempt from its own copies of
// the inputs; retrying is the caller's. Build ids fill one percent-encoded
// segment each; the service path is the caller's and is kept as given, apart
// from the trailing "/"s that every request but the application-build
// creation drops.
#include <string>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "core/client_error.h"
#include "foundation/json/record.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "images/image_records.h"

namespace cloud::sdk {

// The service path without its trailing "/"s.
std::string_view trim_service_path(std::string_view service_path) noexcept;
// "{service}/builds".
std::string image_builds_path(std::string_view service_path);
// "{service}/builds/{build id}", then "/{tail}" when given.
std::string image_build_path(std::string_view service_path, std::string_view build_id,
                             std::string_view tail = {});
// "{service}/{build id}", then "/{tail}" when given.
std::string application_build_path(std::string_view service_path, std::string_view build_id,
                                   std::string_view tail = {});

// The inputs of one image build upload.
struct ImageBuildUpload {
  std::string service_path;
  std::string graph_name;
  std::string graph_version;
  std::string graph_function_name;
  std::string image_name;
  std::string image_id;
  std::string context_tar_gz;
};

// PUTs the six-part form (the five names, then "context" as
// "context.tar.gz") and yields the answer body as text.
rt::awaitable<Result<std::string>> api_client_start_image_build(HttpTransport transport,
                                                                       ImageBuildUpload upload);
// The answer body as text, not parsed.
rt::awaitable<Result<std::string>> api_client_build_info_json(HttpTransport transport,
                                                                     std::string path);
// A POST without a body; the answer is not read.
rt::awaitable<Result<void>> api_client_cancel_build(HttpTransport transport,
                                                           std::string path);

// One application version as the caller describes it.
struct CreateApplicationBuildRequest {
  std::string name;
  std::string version;
  std::vector<CreateApplicationBuildImageRequest> images;
};

// One build-context archive, named by the form part that carries it.
struct ImageContext {
  std::string part_name;
  std::string archive;
};

// Parses the request, checks the contexts against its images (a repeated
// context name, an image without its context, a context no image names: the
// Build error "Invalid build request: ..."), then POSTs the form to the
// service path exactly as given. Nothing is sent when a check fails. Yields
// the answer's build record as JSON text.
rt::awaitable<Result<std::string>> api_client_create_application_build(
    HttpTransport transport, std::string service_path, std::string request_json,
    std::vector<ImageContext> contexts);
// GET of the build; its record as JSON text.
rt::awaitable<Result<std::string>> api_client_application_build_info_json(
    HttpTransport transport, std::string path);
// POST with "Content-Length: 0"; the answer's record as JSON text.
rt::awaitable<Result<std::string>> api_client_cancel_application_build(
    HttpTransport transport, std::string path);

}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Record<sdk::CreateApplicationBuildRequest> {
  using R = sdk::CreateApplicationBuildRequest;
  static constexpr std::string_view name = "struct CreateApplicationBuildRequest";
  static constexpr auto fields = std::tuple{
      json::field<&R::name>("name"),
      json::field<&R::version>("version"),
      json::field<&R::images>("images"),
  };
};

}  // namespace cloud::json
