#pragma once
// The one error value of every platform call, and Result<T>.
//
// ClientError is a 14-way tagged union; its variant order is fixed because the
// Python layer and the retry policy classify by it. `display()` is the one-line
// text embedded in messages and retry notices; `full_text()` adds the chain of
// underlying causes (used for "internal" and "connection" exceptions).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/http/http_client.h"
#include "foundation/json/error.h"

namespace cloud::sdk {

enum class ErrorVariant : std::uint8_t {
  Application,
  Unauthorized,
  Forbidden,
  Http,
  Middleware,
  Build,
  InvalidHeaderValue,
  Client,
  Io,
  Json,
  JsonAtPath,
  Secret,
  Server,
  EventSource,
};

// The variant's name, e.g. "Unauthorized".
std::string_view variant_name(ErrorVariant v) noexcept;

// An operating-system I/O error, or an I/O error made from another error.
struct IoError {
  std::string text;                 // "No such file or directory (os error 2)", or a custom text
  int os_code = 0;                  // errno; 0 for errors that do not come from the system
  std::vector<std::string> causes;  // causes of a wrapped error, outermost first

  // "{strerror} (os error {code})".
  static IoError from_errno(int code);
  static IoError custom(std::string text, std::vector<std::string> causes = {});
};

// An error of the middleware chain: a middleware's own error, or the HTTP
// engine's error that the chain passed on.
struct MiddlewareError {
  struct Own {
    std::string text;
    std::vector<std::string> causes;
  };
  std::variant<http::Error, Own> error;
};

struct ApplicationError {
  enum class Kind : std::uint8_t {
    ApplicationNotFound,
    FunctionCallNotFound,
    Http,
    InvalidRequestData,
    Json,
    RequestNotFound,
  };
  Kind kind;
  std::variant<std::string, http::Error, json::Error> payload;

  static ApplicationError application_not_found(std::string v);
  static ApplicationError function_call_not_found(std::string v);
  static ApplicationError http(http::Error e);
  static ApplicationError invalid_request_data(std::string v);
  static ApplicationError json(json::Error e);
  static ApplicationError request_not_found(std::string v);

  std::string display() const;
};

struct BuildError {
  enum class Kind : std::uint8_t {
    BuildFailed,
    BuildNotFound,
    BuildTimedOut,
    Http,
    InvalidBuildRequest,
    Json,
  };
  struct Failed {
    std::string first;
    std::string second;
  };
  Kind kind;
  std::variant<std::string, Failed, std::uint32_t, http::Error, json::Error> payload;

  static BuildError build_failed(std::string a, std::string b);
  static BuildError build_not_found(std::string id);
  static BuildError build_timed_out(std::uint32_t attempts);
  static BuildError http(http::Error e);
  static BuildError invalid_build_request(std::string message);
  static BuildError json(json::Error e);

  std::string display() const;
};

struct SecretError {
  enum class Kind : std::uint8_t {
    Http,
    InvalidSecretData,
    Json,
    OrganizationNotFound,
    ProjectNotFound,
    SecretNotFound,
  };
  Kind kind;
  std::variant<std::string, http::Error, json::Error> payload;

  static SecretError http(http::Error e);
  static SecretError invalid_secret_data(std::string v);
  static SecretError json(json::Error e);
  static SecretError organization_not_found(std::string v);
  static SecretError project_not_found(std::string v);
  static SecretError secret_not_found(std::string v);

  std::string display() const;
};

struct ServerError {
  std::uint16_t status;
  std::string message;
};

class ClientError {
 public:
  // One alternative per variant, in variant order.
  struct UnauthorizedMsg { std::string message; };
  struct ForbiddenMsg { std::string message; };
  struct InvalidHeaderMsg { std::string message; };
  struct ClientMsg { std::string message; };
  struct EventSourceMsg {
    std::string message;
    // False where another attempt would meet the same failure (a stream past
    // the decoder's bound): the retry policy then leaves it alone.
    bool transient = true;
  };
  using Payload =
      std::variant<ApplicationError, UnauthorizedMsg, ForbiddenMsg, http::Error, MiddlewareError,
                   BuildError, InvalidHeaderMsg, ClientMsg, IoError, json::Error, json::PathError,
                   SecretError, ServerError, EventSourceMsg>;

  explicit ClientError(Payload p) : payload_(std::move(p)) {}

  static ClientError application(ApplicationError e) { return ClientError(std::move(e)); }
  static ClientError unauthorized(std::string m) { return ClientError(UnauthorizedMsg{std::move(m)}); }
  static ClientError forbidden(std::string m) { return ClientError(ForbiddenMsg{std::move(m)}); }
  static ClientError http(http::Error e) { return ClientError(std::move(e)); }
  static ClientError middleware(http::Error e) {
    return ClientError(MiddlewareError{std::move(e)});
  }
  static ClientError middleware_own(std::string text, std::vector<std::string> causes = {}) {
    return ClientError(MiddlewareError{MiddlewareError::Own{std::move(text), std::move(causes)}});
  }
  static ClientError build(BuildError e) { return ClientError(std::move(e)); }
  static ClientError invalid_header_value(std::string m) {
    return ClientError(InvalidHeaderMsg{std::move(m)});
  }
  static ClientError client(std::string m) { return ClientError(ClientMsg{std::move(m)}); }
  static ClientError io(IoError e) { return ClientError(std::move(e)); }
  static ClientError json(json::Error e) { return ClientError(std::move(e)); }
  static ClientError json_at_path(json::Path path, json::Error e) {
    return ClientError(json::PathError{std::move(path), std::move(e)});
  }
  static ClientError json_at_path(json::PathError e) { return ClientError(std::move(e)); }
  static ClientError secret(SecretError e) { return ClientError(std::move(e)); }
  static ClientError server(std::uint16_t status, std::string m) {
    return ClientError(ServerError{status, std::move(m)});
  }
  static ClientError event_source(std::string m, bool transient = true) {
    return ClientError(EventSourceMsg{std::move(m), transient});
  }

  ErrorVariant variant() const noexcept { return static_cast<ErrorVariant>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }

  // Status of a Server error; none for every other variant.
  std::optional<std::uint16_t> server_status() const noexcept;
  // The message text of Unauthorized, Forbidden, Server, InvalidHeaderValue,
  // Client and EventSource (without display prefix); null otherwise.
  const std::string* message() const noexcept;
  // The HTTP engine's error of an Http error or of a Middleware error that
  // carries one; null otherwise.
  const http::Error* http_error() const noexcept;
  // The HTTP engine's own classification of http_error(); false without one.
  bool is_timeout() const noexcept;
  bool is_connect() const noexcept;

  std::string display() const;
  // Display text followed by each underlying cause after ": ", skipping a
  // cause whose text the text built so far already ends with.
  std::string full_text() const;

 private:
  Payload payload_;
};

template <class T>
using Result = std::expected<T, ClientError>;

}  // namespace cloud::sdk
