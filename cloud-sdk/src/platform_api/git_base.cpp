/*
 * Derives a git service base from the parsed host of an API URL, using the default endpoint when
 * the URL does not parse or has no host.
 */
#include "platform_api/git_base.h"

#include "core/local_host.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

std::string git_base_for_api_url(std::string_view api_url) {
  std::string out;
  auto parsed = url::Url::parse(api_url);
  if (!parsed || !parsed->has_host()) {
    out = kDefaultGitEndpoint;
  } else {
    const std::string_view host = parsed->hostname();
    if (is_local_host(host)) {
      out = api_url;
    } else if (host.size() >= 4 && host.starts_with("api.")) {
      // Dropping four characters removes "api.", so host "api.foo.test" becomes "git.foo.test".
      out = std::string(parsed->scheme()) + "://git." + std::string(host.substr(4));
    } else {
      out = kDefaultGitEndpoint;
    }
  }
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace cloud::sdk
