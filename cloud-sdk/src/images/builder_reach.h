#pragma once
// Reaching a builder sandbox: the sandbox API transport derived from the
// platform API URL, the proxy client of one sandbox, and
// byte sizes for progress lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_transport.h"
#include "images/build_error.h"
#include "images/image_access.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kSandboxProxyUrlVariable = "QUILLMARSH_SANDBOX_PROXY_URL";
// Where sandboxes live when the API URL names neither a loopback host nor an
// "api." host.
inline constexpr std::string_view kDefaultSandboxApiUrl = "https://sandbox.quillmarsh.ai";

// The sandbox API base for an API URL: the URL itself on a loopback host,
// "{scheme}://sandbox.{rest}" for an "api." host, else the default endpoint.
std::string sandbox_api_base_for_api_url(std::string_view api_url);
BuildResult<HttpTransport> sandbox_api_client_for_api_url(const ImageServiceAccess& access);

// The server's URL when not blank, else the (trimmed) environment variable.
BuildResult<SandboxProxyClient> resolve_sandbox_proxy_url(const HttpTransport& sandbox_transport,
                                                          std::string_view sandbox_id,
                                                          std::optional<std::string> server_url,
                                                          std::optional<std::string> routing_hint);

// "512 B", "1.50 KiB", "15.0 MiB", "150 GiB"; nothing above TiB.
std::string format_byte_size(std::uint64_t bytes);
// MiB as bytes for display: saturates instead of wrapping.
std::uint64_t mib_to_display_bytes(std::uint64_t mib) noexcept;

}  // namespace cloud::sdk
