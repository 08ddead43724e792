#pragma once
// The git service base that goes with a platform API URL.
#include <string>
#include <string_view>

namespace cloud::sdk {

// The platform's own git service, for API URLs that name no other.
inline constexpr std::string_view kDefaultGitEndpoint = "https://git.quillmarsh.ai";

// The API URL itself on a local platform (host "localhost" or "127.0.0.1" as
// the URL Standard serialises it), "{scheme}://git.{rest}" for a host
// "api.{rest}" (port, path and the rest dropped), else the default endpoint;
// never with a trailing "/".
std::string git_base_for_api_url(std::string_view api_url);

}  // namespace cloud::sdk
