/*
 * Turns image-build and application-build operations into HTTP requests on a transport the caller
 * supplies. The path helpers make the strings that the read and cancel calls take, while the two
 * calls that start a build take the service path itself. Creating an application build parses the
 * request, matches it against the contexts and assembles the form before a request exists, so a
 * bad input ends early as a ClientError. Image-build answers are handed back as raw text or
 * dropped, whereas application-build answers are decoded into a record and serialized again.
 */
#include "images/build_service.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/http/multipart.h"
#include "foundation/url/url.h"

namespace cloud::sdk {
namespace {

ClientError invalid_build_request(std::string message) {
  return ClientError::build(BuildError::invalid_build_request(std::move(message)));
}

// Quotes the part name after the reason, for example "missing image context for part 'web'".
ClientError context_error(std::string_view what, std::string_view part) {
  return invalid_build_request(std::string(what) + " '" + std::string(part) + "'");
}

// The form of one application build: "app_version", then one part per image
// in the request's order. The checks run before anything is sent.
Result<http::MultipartForm> application_build_form(const CreateApplicationBuildRequest& request,
                                                   std::vector<ImageContext>& contexts) {
  // The keys are views into the part names in contexts, so that vector must not be resized, nor
  // its names moved from, while the map is in use. Only the archives are moved out below.
  std::unordered_map<std::string_view, std::size_t> by_name;
  by_name.reserve(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // emplace leaves the first entry in place and reports false for a repeated name, which is how
    // a duplicate is noticed.
    if (!by_name.emplace(contexts[i].part_name, i).second)
      return std::unexpected(
          context_error("duplicate image context part name", contexts[i].part_name));
  }
  // How many images name each context, so that its last part takes the
  // archive over instead of copying it once more.
  std::vector<std::size_t> uses(contexts.size(), 0);
  // Several images may name the same context; each one raises that context's count.
  for (const auto& image : request.images) {
    auto found = by_name.find(image.context_tar_part_name);
    if (found == by_name.end())
      return std::unexpected(
          context_error("missing image context for part", image.context_tar_part_name));
    ++uses[found->second];
  }
  // Besides rejecting leftovers, this guarantees that each count starts at one or more, so the
  // countdown below cannot wrap around.
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (uses[i] == 0)
      return std::unexpected(
          context_error("unexpected image context for part", contexts[i].part_name));
  }

  http::MultipartForm form;
  // The parsed request is serialized afresh here; the caller's original JSON text is not
  // forwarded.
  form.file("app_version", "app_version", json::to_string(request), "application/json");
  for (const auto& image : request.images) {
    // at() cannot throw, since the loop over the images has already found each of these names.
    const std::size_t i = by_name.at(image.context_tar_part_name);
    // With two images on one context the count goes 2, 1, 0: the first part copies the archive and
    // the second moves it. Moving earlier would leave the later part with a moved-from string.
    std::string data = --uses[i] == 0 ? std::move(contexts[i].archive) : contexts[i].archive;
    form.file(image.context_tar_part_name, image.context_tar_part_name + ".tar.gz",
              std::move(data));
  }
  return form;
}

// The returned text is made from the decoded record, not from the raw body, so an answer that
// cannot be decoded becomes an error instead of being passed through.
rt::awaitable<Result<std::string>> send_for_application_build(HttpTransport transport,
                                                              RequestBuilder request) {
  auto build = co_await send_and_decode<ApplicationBuildResponse>(std::move(transport),
                                                                  std::move(request));
  if (!build) co_return std::unexpected(std::move(build.error()));
  co_return serialize_application_build_response(build->value);
}

}  // namespace

// The result is a view into the argument and lives no longer than it does. A path made only of
// slashes becomes empty.
std::string_view trim_service_path(std::string_view service_path) noexcept {
  while (service_path.ends_with('/')) service_path.remove_suffix(1);
  return service_path;
}

std::string image_builds_path(std::string_view service_path) {
  return std::string(trim_service_path(service_path)) + "/builds";
}

std::string image_build_path(std::string_view service_path, std::string_view build_id,
                             std::string_view tail) {
  // The temporary string from image_builds_path lives until the call has returned, and the result
  // owns its own copy, so no view is left dangling.
  return application_build_path(image_builds_path(service_path), build_id, tail);
}

std::string application_build_path(std::string_view service_path, std::string_view build_id,
                                   std::string_view tail) {
  std::string out(trim_service_path(service_path));
  // Encoding keeps a "/" inside the id from starting a new path segment. The tail is appended as
  // it is, so it may hold several segments and must already be valid in a path.
  out.append("/").append(url::encode_path_segment(build_id));
  if (!tail.empty()) out.append("/").append(tail);
  return out;
}

// ---- image builds ---------------------------------------------------------

rt::awaitable<Result<std::string>> api_client_start_image_build(HttpTransport transport,
                                                                       ImageBuildUpload upload) {
  // The form takes over the strings of upload, which is this coroutine's own copy. service_path is
  // left alone because the request line still needs it.
  http::MultipartForm form;
  form.text("graph_name", std::move(upload.graph_name))
      .text("graph_version", std::move(upload.graph_version))
      .text("graph_function_name", std::move(upload.graph_function_name))
      .text("image_name", std::move(upload.image_name))
      .text("image_id", std::move(upload.image_id))
      .file("context", "context.tar.gz", std::move(upload.context_tar_gz));
  auto request = transport.request("PUT", image_builds_path(upload.service_path));
  // A value here means failure, the reverse of a Result, so the coroutine leaves before anything
  // is sent.
  if (auto failure = attach_multipart_form(request, std::move(form)))
    co_return std::unexpected(std::move(*failure));
  co_return co_await send_checked_and_read_text(std::move(transport), std::move(request));
}

// Transport and path are taken by value, so they stay in the coroutine frame across suspensions
// even if the caller passed temporaries.
rt::awaitable<Result<std::string>> api_client_build_info_json(HttpTransport transport,
                                                                     std::string path) {
  auto request = transport.request("GET", path);
  co_return co_await send_checked_and_read_text(std::move(transport), std::move(request));
}

rt::awaitable<Result<void>> api_client_cancel_build(HttpTransport transport,
                                                           std::string path) {
  auto request = transport.request("POST", path);
  // Only success or failure is kept from this; the caller gets no content back.
  auto sent = co_await send_checked_without_trace_id(std::move(transport), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>();
}

// ---- application builds ---------------------------------------------------

rt::awaitable<Result<std::string>> api_client_create_application_build(
    HttpTransport transport, std::string service_path, std::string request_json,
    std::vector<ImageContext> contexts) {
  auto parsed = json::read<CreateApplicationBuildRequest>(request_json);
  if (!parsed) co_return std::unexpected(ClientError::json(std::move(parsed.error())));
  // Moves archives out of contexts, so the vector must not be read after this call.
  auto form = application_build_form(*parsed, contexts);
  if (!form) co_return std::unexpected(std::move(form.error()));
  auto request = transport.request("POST", service_path);
  if (auto failure = attach_multipart_form(request, std::move(*form)))
    co_return std::unexpected(std::move(*failure));
  co_return co_await send_for_application_build(std::move(transport), std::move(request));
}

rt::awaitable<Result<std::string>> api_client_application_build_info_json(
    HttpTransport transport, std::string path) {
  auto request = transport.request("GET", path);
  co_return co_await send_for_application_build(std::move(transport), std::move(request));
}

rt::awaitable<Result<std::string>> api_client_cancel_application_build(
    HttpTransport transport, std::string path) {
  auto request = transport.request("POST", path);
  // States the empty body explicitly, since a server may refuse a POST without a length with
  // status 411.
  request.header_str("Content-Length", "0");
  co_return co_await send_for_application_build(std::move(transport), std::move(request));
}

}  // namespace cloud::sdk
