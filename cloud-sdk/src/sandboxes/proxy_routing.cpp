/*
 * Picks the URL of the sandbox proxy and turns it into the base URL for requests plus one way of
 * naming the sandbox. The host of the parsed URL decides the form: a local host gets a host
 * override, any other host gets the sandbox id as a header value, so a successful result has
 * exactly one of the two set. Failures come back as client errors.
 */
#include "sandboxes/proxy_routing.h"

#include "core/local_host.h"
#include "foundation/text/white_space.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

Result<std::string> choose_sandbox_proxy_url(std::optional<std::string_view> server_url,
                                             std::optional<std::string_view> fallback) {
  for (const auto& candidate : {server_url, fallback}) {
    if (!candidate) continue;
    auto trimmed = text::trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(ClientError::client(
      "server response did not include sandbox_url; refusing to derive a proxy URL"));
}

Result<SandboxProxyEndpoint> resolve_sandbox_proxy_endpoint(std::string_view proxy_url,
                                                            std::string_view sandbox_id) {
  auto parsed = url::Url::parse(proxy_url);
  if (!parsed) {
    std::string msg = "invalid proxy url `";
    msg += url::without_userinfo(proxy_url);
    msg += "`: ";
    msg += url::describe(parsed.error());
    return std::unexpected(ClientError::client(std::move(msg)));
  }
  if (!parsed->has_host()) {
    std::string msg = "proxy url `";
    msg += url::without_userinfo(proxy_url);
    msg += "` is missing a host";
    return std::unexpected(ClientError::client(std::move(msg)));
  }
  std::string_view host = parsed->hostname();
  SandboxProxyEndpoint endpoint;
  if (is_local_host(host)) {
    // The caller's own text, so that a path prefix survives as written.
    std::string_view base = proxy_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    endpoint.base_url = std::string(base);
    // Sandbox `sb1` gives the host override `sb1.local`.
    endpoint.host_override = std::string(sandbox_id) + ".local";
    return endpoint;
  }
  std::string host_text(host);
  // An IPv6 host needs brackets, or its colons would run into the port: `a::b` with port 8443 ends
  // as `[a::b]:8443`.
  if (host_text.find(':') != std::string::npos && !host_text.starts_with('['))
    host_text = "[" + host_text + "]";
  // Built from the parsed parts, so a path or query in the proxy URL is dropped here, unlike in
  // the local branch.
  endpoint.base_url = std::string(parsed->scheme()) + "://" + host_text;
  if (auto port = parsed->port_number()) endpoint.base_url += ":" + std::to_string(*port);
  endpoint.sandbox_id_header = std::string(sandbox_id);
  return endpoint;
}

}  // namespace cloud::sdk
