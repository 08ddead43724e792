#pragma once
// Whether an API URL points at a local platform ("localhost" or 127.0.0.1).
#include <string_view>

#include "foundation/url/url.h"

namespace cloud::py {

// The host as the URL parser writes it: domains lower-cased, IPv4 in dotted
// decimal. Text that is no URL, or has no host, is not local.
inline bool is_local_api_host(std::string_view api_url) {
  auto parsed = url::Url::parse(api_url);
  if (!parsed || !parsed->has_host()) return false;
  std::string_view host = parsed->hostname();
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace cloud::py
