// Image Service requests of a build, and the answers read through their tables.
#include "images/image_service/image_service_requests.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/client.h"
#include "foundation/json/json.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"
#include "foundation/url/url.h"
#include "images/image_http.h"
#include "images/image_service/image_service_answers.h"
#include "images/registry_credentials.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;

// Shortest decimal form without an exponent: 2 -> "2", 0.5 -> "0.5".
std::string shortest_number(double d) {
  // Fixed notation can be long: the largest double has 309 digits, and a tiny one needs some 340
  // characters of leading zeros and digits. 512 bytes hold them all.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::to_string(d);
}

}  // namespace

// The environment is read on every call, so a change takes effect at the next one. With the
// variable unset, "host/" gives "host/images/v4".
std::string image_service_base_url(std::string_view api_url) {
  if (const char* raw = std::getenv(std::string(kImageServiceUrlVariable).c_str())) {
    std::string_view value(raw);
    // A value that is not valid UTF-8 is ignored as if the variable were unset; it is not reported
    // as an error.
    if (text::is_valid_utf8(value)) {
      // White space goes first, so that a slash followed by a space is still found at the end: "
      // host// " becomes "host". A value of only slashes ends up empty and falls through to the
      // default.
      value = text::trim_white_space(value);
      while (value.ends_with('/')) value.remove_suffix(1);
      if (!value.empty()) return std::string(value);
    }
  }
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return std::string(api_url) + "/images/v4";
}

// `name` is taken by value because the error messages use it after the coroutine has been
// suspended. `transport` is a reference and must outlive the lookup.
rt::awaitable<BuildResult<std::optional<std::string>>> lookup_image_name(
    const HttpTransport& transport, std::string name) {
  // Image names keep their "/"; nothing else of the name may change the path.
  auto segment = url::encode_path_keep_slashes(name);
  // A name that cannot be encoded ends the lookup here, before a request is sent.
  if (!segment) co_return std::unexpected(E::client(ClientError::client(segment.error())));
  auto sent = co_await send_raw(transport, transport.request("GET", "/names/" + *segment));
  if (!sent) co_return std::unexpected(build_send_failure(std::move(sent.error())));
  const std::uint16_t status = sent->status();
  // This must come before the success check. The result is a success holding an empty optional, so
  // a caller can tell an unregistered name from a lookup that failed.
  if (status == 404 || status == 400) co_return std::optional<std::string>();
  if (!is_success(status)) {
    // The body only adds detail to the message; if it cannot be read, the status is still
    // reported.
    auto text = co_await sent->text_or("");
    co_return std::unexpected(E::message("Image Service name lookup for '" + name +
                                         "' failed (HTTP " + http_status_text(status) +
                                         "): " + text));
  }
  auto answer = co_await read_json_answer(*sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A success answer without an id becomes an error, not an empty result, which would read as an
  // unregistered name.
  if (auto id = read_answer<ImageNameAnswer>(answer->value).image_id.value)
    co_return std::optional<std::string>(std::move(*id));
  co_return std::unexpected(
      E::message("Image Service name lookup for '" + name + "' returned no image_id"));
}

// `body` must already be a JSON object. Optional settings that are absent add no key at all, not a
// null; a private build, for example, has no "image_scope".
json::Value build_image_service_request_body(json::Value body, bool is_public,
                                             std::uint64_t disk_mb,
                                             std::optional<json::Value> builder_resources,
                                             std::optional<std::string_view> registry_credentials) {
  json::Object& o = body.as_object();
  o.insert("disk_mb", json::Value(disk_mb));
  if (is_public) o.insert("image_scope", json::Value("global"));
  if (builder_resources) o.insert("builder_resources", std::move(*builder_resources));
  if (registry_credentials)
    o.insert("registry_credentials_json", json::Value(std::string(*registry_credentials)));
  return body;
}

// Gives for example "Build b1 accepted (builder: 2 CPU, 4096 MiB)". The bracket needs both numbers
// and is left out when either is missing. A missing id shows as "-" here, since this is only a
// status line; image_service_build_id turns the same case into an error.
std::string describe_accepted_build(const json::Value& answer) {
  const auto created = read_answer<CreatedBuildAnswer>(answer);
  const std::string id = created.build_id.value.value_or("-");
  if (const auto& resources = created.builder_resources.value;
      resources && resources->cpus.value && resources->memory_mb.value) {
    return "Build " + id + " accepted (builder: " + shortest_number(*resources->cpus.value) +
           " CPU, " + std::to_string(*resources->memory_mb.value) + " MiB)";
  }
  return "Build " + id + " accepted";
}

rt::awaitable<BuildResult<json::Value>> create_image_service_build(const HttpTransport& transport,
                                                                   json::Value& body,
                                                                   const BuildProgressSink& sink) {
  emit_build_event(sink, BuildEvent::status("Creating Image Service build..."));
  // Declared before the send and kept until the coroutine returns, so it covers the whole request,
  // on failure as well as on success.
  const CredentialsInDocument credentials(body, "registry_credentials_json");
  auto request = transport.request("POST", "/builds");
  request.secret_json_body(credentials.text(false));
  auto answer = co_await send_for_json(transport, std::move(request), "Image Service rejected the build");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The description reads the answer, so it has to come before the answer is moved out in the
  // return.
  emit_build_event(sink, BuildEvent::status(describe_accepted_build(answer->value)));
  co_return std::move(answer->value);
}

// The wait calls this before its first poll, so an answer without an id fails there and not with a
// malformed status path.
BuildResult<std::string> image_service_build_id(const json::Value& answer) {
  if (auto id = read_answer<CreatedBuildAnswer>(answer).build_id.value) return std::move(*id);
  return std::unexpected(E::message("Image Service build response carries no build_id"));
}

// There are three outcomes: the digits for a well-formed reference, an empty optional for another
// scheme such as "ubuntu:22", and an error for "cas-v1:ABC". A malformed CAS reference is thus
// never taken for an ordinary image name.
BuildResult<std::optional<std::string>> parse_cas_image_id(std::string_view reference) {
  if (!reference.starts_with(kCasImageScheme)) return std::optional<std::string>();
  const std::string_view digits = reference.substr(kCasImageScheme.size());
  const bool hex = digits.size() == 64 && std::all_of(digits.begin(), digits.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    return std::unexpected(E::message("reference '" + std::string(reference) +
                                      "' uses the reserved " + std::string(kCasImageScheme) +
                                      " scheme but is not a 64-lowercase-hex image id"));
  }
  return std::optional<std::string>(std::string(digits));
}

// "quillmarsh/castle" becomes "quillmarsh/cas/castle", because only "cas" itself or "cas" followed
// by "/" or ":" counts as a CAS name. References outside "quillmarsh/" stay as they are, and
// applying the function twice changes nothing more.
std::string cas_image_repository(std::string_view reference) {
  constexpr std::string_view kPrefix = "quillmarsh/";
  if (!reference.starts_with(kPrefix)) return std::string(reference);
  const std::string_view rest = reference.substr(kPrefix.size());
  if (rest == "cas" || rest.starts_with("cas/") || rest.starts_with("cas:"))
    return std::string(reference);
  return "quillmarsh/cas/" + std::string(rest);
}

BuildResult<std::optional<json::Value>> validate_builder_resources(
    const SandboxImageBuildOptions& options) {
  // The empty optional makes build_image_service_request_body leave "builder_resources" out
  // altogether.
  if (!options.cpus && !options.memory_mb) return std::optional<json::Value>();
  json::Object out(json::ObjectOrder::Sorted);
  if (options.cpus) {
    // JSON has no form for NaN or infinity, so such a value is refused before it gets into the
    // body.
    if (!std::isfinite(*options.cpus))
      return std::unexpected(E::message("builder CPUs must be a finite number"));
    out.insert("cpus", json::Value(*options.cpus));
  }
  if (options.memory_mb) {
    // The sign is checked before the cast to unsigned, where -1 would turn into
    // 18446744073709551615.
    if (*options.memory_mb < 0)
      return std::unexpected(E::message("builder memory must not be negative"));
    out.insert("memory_mb", json::Value(static_cast<std::uint64_t>(*options.memory_mb)));
  }
  return std::optional<json::Value>(json::Value(std::move(out)));
}

}  // namespace cloud::sdk
