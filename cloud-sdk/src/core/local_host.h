#pragma once
// The hosts at which a platform on this machine is reached.

#include <string_view>

namespace cloud::sdk {

// Whether `host`, as the URL parser writes it (domains lower-cased, IPv4 in
// dotted decimal, IPv6 in brackets), is "localhost" or "127.0.0.1". A
// platform there is its own sandbox API and git service, keeps its sandbox
// paths under "/v1/namespaces/{}/", and its sandbox proxy routes by Host.
constexpr bool is_local_host(std::string_view host) noexcept {
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace cloud::sdk
