// The sandbox API base, proxy clients of builder sandboxes, byte sizes.
#include "images/builder_reach.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/local_host.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"
#include "foundation/url/url.h"
#include "sandboxes/proxy_routing.h"
#include "sandboxes/sandbox_api_client.h"

namespace cloud::sdk {

// Derives the sandbox API address from the platform API URL, builds an HTTP transport for it, and
// turns such a transport into the proxy client of one sandbox. The address depends on the host: a
// loopback host keeps the whole URL, an "api." host swaps that label, and an unparsable or other
// URL gets the default. Failures on the way to a client come back as client errors. The byte-size
// helpers stand apart from this path and share no state with it.
std::string sandbox_api_base_for_api_url(std::string_view api_url) {
  auto parsed = url::Url::parse(api_url);
  if (!parsed || !parsed->has_host()) return std::string(kDefaultSandboxApiUrl);
  std::string_view host = parsed->hostname();
  if (is_local_host(host)) return std::string(api_url);
  if (host.starts_with("api.")) {
    return std::string(parsed->scheme()) + "://sandbox." + std::string(host.substr(4));
  }
  return std::string(kDefaultSandboxApiUrl);
}

BuildResult<HttpTransport> sandbox_api_client_for_api_url(const ImageServiceAccess& access) {
  auto transport = build_http_transport(
      new_image_api_client_config(sandbox_api_base_for_api_url(access.api_url), access));
  if (!transport) return std::unexpected(SandboxImageBuildError::client(std::move(transport.error())));
  return std::move(*transport);
}

BuildResult<SandboxProxyClient> resolve_sandbox_proxy_url(const HttpTransport& sandbox_transport,
                                                          std::string_view sandbox_id,
                                                          std::optional<std::string> server_url,
                                                          std::optional<std::string> routing_hint) {
  // Read at every use: a test or a long-lived process may change it.
  std::optional<std::string> from_env;
  // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
  // string.
  if (const char* raw = std::getenv(std::string(kSandboxProxyUrlVariable).c_str())) {
    std::string_view value(raw);
    // A blank or badly encoded value counts as unset.
    if (text::is_valid_utf8(value) && !text::is_blank(value))
      from_env = std::string(text::trim_white_space(value));
  }
  std::optional<std::string_view> first;
  // Both views borrow from strings that live until the function returns, so they stay valid
  // through the choice and the endpoint lookup.
  if (server_url) first = *server_url;
  std::optional<std::string_view> second;
  if (from_env) second = *from_env;
  auto chosen = choose_sandbox_proxy_url(first, second);
  if (!chosen) return std::unexpected(SandboxImageBuildError::client(std::move(chosen.error())));
  auto endpoint = resolve_sandbox_proxy_endpoint(*chosen, sandbox_id);
  if (!endpoint) return std::unexpected(SandboxImageBuildError::client(std::move(endpoint.error())));
  SandboxProxyClient client{sandbox_transport.with_base_url(endpoint->base_url),
                            endpoint->host_override, std::move(routing_hint),
                            std::string(sandbox_id)};
  return client;
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit: 1048576 bytes go 1024 KiB, then "1.00 MiB", but 2048 TiB stays "2048
  // TiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // The decimals follow the value before rounding: 9.999 KiB shows as 10.00 KiB.
  const char* format = value < 10.0 ? "%.2f %s" : value < 100.0 ? "%.1f %s" : "%.0f %s";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value, kUnits[unit]);
  return buf;
}

std::uint64_t mib_to_display_bytes(std::uint64_t mib) noexcept {
  constexpr std::uint64_t kMib = 1048576;
  // The quotient is 2^44 - 1, the largest count whose product still fits.
  if (mib > std::numeric_limits<std::uint64_t>::max() / kMib)
    return std::numeric_limits<std::uint64_t>::max();
  return mib * kMib;
}

}  // namespace cloud::sdk
