/*
 * Builds the SDK's error values and turns them into text. Factory functions pair a kind with a
 * payload for the application, build and secret groups, and those groups, or simpler payloads, sit
 * in the variant held by ClientError. Reading goes the other way: display() visits the payload and
 * hands a group to its own display(), and full_text() starts from that line and appends the causes
 * it does not already end with. The query methods look only at which alternative is held, so
 * nothing here changes an error once it is made.
 */
#include "core/client_error.h"

#include <array>
#include <system_error>

#include "foundation/text/reason_phrase.h"

namespace cloud::sdk {
namespace {

// Merges several lambdas into one visitor for std::visit. Overload resolution prefers a lambda
// that names the exact type over a generic `const auto&` one, so a generic lambda acts as the
// fallback wherever it stands in the list.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

const std::string& http_text(const http::Error& e) { return e.text; }
// Returns a reference on purpose: group_chain calls this twice to get begin() and end(), and both
// iterators must come from the same vector.
const std::vector<std::string>& http_causes(const http::Error& e) { return e.causes; }

std::string json_text(const json::Error& e) { return e.text(); }

// Each cause is compared with the text as it stands after the earlier causes were added, so
// repeats are dropped only when adjacent. With "send failed: timed out" and the causes "timed
// out", "socket closed", the first is skipped and the result is "send failed: timed out: socket
// closed".
void append_causes(std::string& out, const std::vector<std::string>& chain) {
  for (const auto& cause : chain) {
    if (cause.empty() || out.ends_with(cause)) continue;
    out += ": ";
    out += cause;
  }
}

// The chain of a group's Http or Json member: the wrapped error itself, then
// its causes.
template <class Group>
std::vector<std::string> group_chain(const Group& g) {
  // Stays empty for a group that holds plain text or another payload without a wrapped error, and
  // full_text() then adds nothing.
  std::vector<std::string> chain;
  if (auto* h = std::get_if<http::Error>(&g.payload)) {
    // The error's own text goes first although display() already ends with it; append_causes drops
    // that repeat and carries on with the real causes.
    chain.push_back(http_text(*h));
    chain.insert(chain.end(), http_causes(*h).begin(), http_causes(*h).end());
  } else if (auto* j = std::get_if<json::Error>(&g.payload)) {
    chain.push_back(json_text(*j));
  }
  return chain;
}

// Serves the groups whose payload is exactly a string, an HTTP error or a JSON error. The prefix
// is used for the string alternative alone, since the two wrapped errors bring fixed prefixes.
// BuildError has further alternatives without a handler here, so it does its own visit.
template <class Group>
std::string group_display(std::string_view prefix, const Group& g) {
  return std::visit(Overload{
                        [&](const std::string& s) { return std::string(prefix) + s; },
                        [](const http::Error& e) {
                          return "HTTP request failed: " + http_text(e);
                        },
                        [](const json::Error& e) {
                          return "JSON error: " + json_text(e);
                        },
                    },
                    g.payload);
}

}  // namespace

std::string_view variant_name(ErrorVariant v) noexcept {
  // Indexed by the enumerator's value, so the order must match ErrorVariant: Application is 0 and
  // EventSource is 13. An entry left out at the end would still compile and yield an empty name.
  static constexpr std::array<std::string_view, 14> kNames{
      "Application", "Unauthorized", "Forbidden", "Http",   "Middleware",
      "Build",       "InvalidHeaderValue",        "Client", "Io",
      "Json",        "JsonAtPath",  "Secret",    "Server", "EventSource"};
  // There is no range check; the value must be one of the declared enumerators.
  return kNames[static_cast<std::size_t>(v)];
}

IoError IoError::from_errno(int code) {
  // The code is passed in rather than read from errno here, so a caller has to save it before
  // other calls can overwrite it.
  return IoError{std::system_category().message(code) + " (os error " + std::to_string(code) + ")",
                 code, {}};
}

IoError IoError::custom(std::string text, std::vector<std::string> causes) {
  return IoError{std::move(text), 0, std::move(causes)};
}

// ---- groups ---------------------------------------------------------------

using AK = ApplicationError::Kind;
// Several kinds share the string alternative, so the payload type alone cannot tell them apart.
// These factories keep kind and payload in step, and display() relies on that pairing.
ApplicationError ApplicationError::application_not_found(std::string v) {
  return {AK::ApplicationNotFound, std::move(v)};
}
ApplicationError ApplicationError::function_call_not_found(std::string v) {
  return {AK::FunctionCallNotFound, std::move(v)};
}
ApplicationError ApplicationError::http(http::Error e) { return {AK::Http, std::move(e)}; }
ApplicationError ApplicationError::invalid_request_data(std::string v) {
  return {AK::InvalidRequestData, std::move(v)};
}
ApplicationError ApplicationError::json(json::Error e) { return {AK::Json, std::move(e)}; }
ApplicationError ApplicationError::request_not_found(std::string v) {
  return {AK::RequestNotFound, std::move(v)};
}

std::string ApplicationError::display() const {
  std::string_view prefix;
  switch (kind) {
    case AK::ApplicationNotFound: prefix = "Application not found: "; break;
    case AK::FunctionCallNotFound: prefix = "Function call not found: "; break;
    case AK::InvalidRequestData: prefix = "Invalid request data: "; break;
    case AK::RequestNotFound: prefix = "Request not found: "; break;
    // The prefix stays empty because group_display ignores it for wrapped errors. Without a
    // default label, the compiler can warn when a new kind is not handled.
    case AK::Http:
    case AK::Json: break;
  }
  return group_display(prefix, *this);
}

using BK = BuildError::Kind;
BuildError BuildError::build_failed(std::string a, std::string b) {
  return {BK::BuildFailed, Failed{std::move(a), std::move(b)}};
}
BuildError BuildError::build_not_found(std::string id) { return {BK::BuildNotFound, std::move(id)}; }
BuildError BuildError::build_timed_out(std::uint32_t attempts) {
  return {BK::BuildTimedOut, attempts};
}
BuildError BuildError::http(http::Error e) { return {BK::Http, std::move(e)}; }
BuildError BuildError::invalid_build_request(std::string message) {
  return {BK::InvalidBuildRequest, std::move(message)};
}
BuildError BuildError::json(json::Error e) { return {BK::Json, std::move(e)}; }

std::string BuildError::display() const {
  return std::visit(
      Overload{
          [&](const std::string& s) {
            // Only two build kinds carry a plain string, so one test separates them. A third
            // string kind would be shown as an invalid build request until this choice is
            // extended.
            return (kind == BK::BuildNotFound ? "Build not found: " : "Invalid build request: ") + s;
          },
          [](const Failed& f) { return "Build failed: " + f.first + " - " + f.second; },
          [](std::uint32_t n) { return "Build timed out after " + std::to_string(n) + " attempts"; },
          [](const http::Error& e) { return "HTTP request failed: " + http_text(e); },
          [](const json::Error& e) { return "JSON error: " + json_text(e); },
      },
      payload);
}

using SK = SecretError::Kind;
SecretError SecretError::http(http::Error e) { return {SK::Http, std::move(e)}; }
SecretError SecretError::invalid_secret_data(std::string v) {
  return {SK::InvalidSecretData, std::move(v)};
}
SecretError SecretError::json(json::Error e) { return {SK::Json, std::move(e)}; }
SecretError SecretError::organization_not_found(std::string v) {
  return {SK::OrganizationNotFound, std::move(v)};
}
SecretError SecretError::project_not_found(std::string v) {
  return {SK::ProjectNotFound, std::move(v)};
}
SecretError SecretError::secret_not_found(std::string v) {
  return {SK::SecretNotFound, std::move(v)};
}

std::string SecretError::display() const {
  std::string_view prefix;
  switch (kind) {
    case SK::InvalidSecretData: prefix = "Invalid secret data: "; break;
    case SK::OrganizationNotFound: prefix = "Organization not found: "; break;
    case SK::ProjectNotFound: prefix = "Project not found: "; break;
    case SK::SecretNotFound: prefix = "Secret not found: "; break;
    case SK::Http:
    case SK::Json: break;
  }
  return group_display(prefix, *this);
}

// ---- ClientError ----------------------------------------------------------

std::optional<std::uint16_t> ClientError::server_status() const noexcept {
  if (auto* s = std::get_if<ServerError>(&payload_)) return s->status;
  return std::nullopt;
}

const std::string* ClientError::message() const noexcept {
  // The explicit return types are needed because std::visit requires one common type, and a bare
  // nullptr would deduce another. The pointer refers into payload_, so it is valid only while this
  // error lives and is not assigned to.
  return std::visit(Overload{
                        [](const UnauthorizedMsg& m) -> const std::string* { return &m.message; },
                        [](const ForbiddenMsg& m) -> const std::string* { return &m.message; },
                        [](const InvalidHeaderMsg& m) -> const std::string* { return &m.message; },
                        [](const ClientMsg& m) -> const std::string* { return &m.message; },
                        [](const EventSourceMsg& m) -> const std::string* { return &m.message; },
                        [](const ServerError& m) -> const std::string* { return &m.message; },
                        [](const auto&) -> const std::string* { return nullptr; },
                    },
                    payload_);
}

// Looks into the Http and Middleware variants only. An HTTP error wrapped in an application, build
// or secret group is not found, so is_timeout() and is_connect() answer false for it.
const http::Error* ClientError::http_error() const noexcept {
  if (auto* h = std::get_if<http::Error>(&payload_)) return h;
  if (auto* m = std::get_if<MiddlewareError>(&payload_))
    return std::get_if<http::Error>(&m->error);
  return nullptr;
}

bool ClientError::is_timeout() const noexcept {
  const http::Error* e = http_error();
  return e && e->kind == http::Error::Kind::Timeout;
}

bool ClientError::is_connect() const noexcept {
  const http::Error* e = http_error();
  return e && e->kind == http::Error::Kind::Connect;
}

std::string ClientError::display() const {
  return std::visit(
      Overload{
          [](const ApplicationError& e) { return e.display(); },
          [](const UnauthorizedMsg& m) { return "Authentication failed: " + m.message; },
          [](const ForbiddenMsg& m) { return "Authorization failed: " + m.message; },
          [](const http::Error& e) { return http_text(e); },
          [](const MiddlewareError& m) {
            // A middleware error is transparent: its text appears without a prefix, whichever of
            // the two alternatives it holds.
            return std::visit(Overload{
                                  [](const http::Error& e) { return http_text(e); },
                                  [](const MiddlewareError::Own& o) { return o.text; },
                              },
                              m.error);
          },
          [](const BuildError& e) { return e.display(); },
          [](const InvalidHeaderMsg& m) { return "Invalid header value: " + m.message; },
          [](const ClientMsg& m) { return "Client error: " + m.message; },
          [](const IoError& e) { return e.text; },
          [](const json::Error& e) { return json_text(e); },
          [](const json::PathError& e) { return e.text(); },
          [](const SecretError& e) { return e.display(); },
          [](const ServerError& e) {
            // For status 503, message "busy" and a reason phrase of "Service Unavailable", the
            // text is "Server error: 503 Service Unavailable - busy".
            std::string out = "Server error: " + std::to_string(e.status) + " ";
            out += text::reason_phrase(e.status);
            return out + " - " + e.message;
          },
          [](const EventSourceMsg& m) { return "EventSource error: " + m.message; },
      },
      payload_);
}

std::string ClientError::full_text() const {
  // The display text has to come first, because append_causes checks for repeats against it.
  std::string out = display();
  // Alternatives without a chain of causes reach the generic lambda, and the result equals
  // display(). A new alternative that carries causes needs its own lambda, or they are silently
  // left out.
  std::visit(Overload{
                 [&](const http::Error& e) { append_causes(out, http_causes(e)); },
                 [&](const MiddlewareError& m) {
                   std::visit(Overload{
                                  [&](const http::Error& e) { append_causes(out, http_causes(e)); },
                                  [&](const MiddlewareError::Own& o) { append_causes(out, o.causes); },
                              },
                              m.error);
                 },
                 [&](const IoError& e) { append_causes(out, e.causes); },
                 [&](const ApplicationError& g) { append_causes(out, group_chain(g)); },
                 [&](const BuildError& g) { append_causes(out, group_chain(g)); },
                 [&](const SecretError& g) { append_causes(out, group_chain(g)); },
                 [](const auto&) {},
             },
             payload_);
  return out;
}

}  // namespace cloud::sdk
