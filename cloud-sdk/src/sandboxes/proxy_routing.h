#pragma once
// Where a request for the daemon inside one sandbox goes, and how the sandbox
// proxy learns which sandbox is meant.

#include <optional>
#include <string>
#include <string_view>

#include "core/client_error.h"

namespace cloud::sdk {

inline constexpr std::string_view kSandboxIdHeader = "X-Quillmarsh-Sandbox-Id";

struct SandboxProxyEndpoint {
  std::string base_url;
  std::optional<std::string> host_override;      // "Host" for a loopback proxy
  std::optional<std::string> sandbox_id_header;  // X-Quillmarsh-Sandbox-Id otherwise

  bool operator==(const SandboxProxyEndpoint&) const = default;
};

// The server's sandbox URL when it is not blank, else the caller's fallback
// when that is not blank; both trimmed of Unicode white space.
Result<std::string> choose_sandbox_proxy_url(std::optional<std::string_view> server_url,
                                             std::optional<std::string_view> fallback);

Result<SandboxProxyEndpoint> resolve_sandbox_proxy_endpoint(std::string_view proxy_url,
                                                            std::string_view sandbox_id);

}  // namespace cloud::sdk
