#pragma once
// The error value of sandbox image builds and imports. Its text is what the
// user finally reads; apart from the proxy-error rule nothing looks at the
// variant, so the three text variants differ only in where they are made.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "core/client_error.h"
#include "foundation/http/http_client.h"
#include "foundation/json/error.h"

namespace cloud::sdk {

class SandboxImageBuildError {
 public:
  enum class Variant : std::uint8_t {
    InBuilderSandbox,
    WithDiagnostics,
    InvalidInput,
    Configuration,
    HttpRequest,
    Io,
    Json,
    Client,
    Message,
  };

  struct InBuilderSandbox {
    std::shared_ptr<const SandboxImageBuildError> source;
    std::string builder_sandbox_id;
    std::string build_id;
  };
  struct WithDiagnostics {
    std::shared_ptr<const SandboxImageBuildError> source;
    std::string diagnostics;
  };
  struct InvalidInput { std::string text; };
  struct Configuration { std::string text; };
  struct Message { std::string text; };

  using Payload = std::variant<InBuilderSandbox, WithDiagnostics, InvalidInput, Configuration,
                               http::Error, IoError, json::Error, ClientError, Message>;

  static SandboxImageBuildError in_builder_sandbox(SandboxImageBuildError source,
                                                   std::string builder_sandbox_id,
                                                   std::string build_id);
  static SandboxImageBuildError with_diagnostics(SandboxImageBuildError source,
                                                 std::string diagnostics);
  static SandboxImageBuildError invalid_input(std::string text);
  static SandboxImageBuildError configuration(std::string text);
  static SandboxImageBuildError http_request(http::Error e);
  static SandboxImageBuildError io(IoError e);
  // The I/O variant of an errno value.
  static SandboxImageBuildError os(int code);
  static SandboxImageBuildError json(json::Error e);
  static SandboxImageBuildError client(ClientError e);
  static SandboxImageBuildError message(std::string text);

  Variant variant() const noexcept { return static_cast<Variant>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }

  // "IO error: ...", "HTTP request failed: ...", wrappers with their suffix.
  std::string text() const;

 private:
  explicit SandboxImageBuildError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

template <class T>
using BuildResult = std::expected<T, SandboxImageBuildError>;

}  // namespace cloud::sdk
