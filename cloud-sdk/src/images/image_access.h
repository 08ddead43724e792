#pragma once
// The connection values of one image build or import, made from its options,
// and the transports built from them.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/text/secret_text.h"
#include "core/http_transport.h"
#include "images/build_error.h"

namespace cloud::sdk {

struct ImageServiceAccess {
  std::string api_url;
  text::SecretText token;
  std::string namespace_ = "default";
  // Kept only with use_scope_headers.
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;
  bool use_scope_headers = false;
};

// Refuses scope headers without both ids; otherwise the access values, the
// ids dropped unless scope headers were asked for.
BuildResult<ImageServiceAccess> require_scope_for_pat(
    std::string api_url, std::string_view token, std::string namespace_name, bool use_scope_headers,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> user_agent);

// Transport settings for `base_url`: the token as bearer, the user agent when
// given, the scope only with use_scope_headers and both ids.
HttpTransportConfig new_image_api_client_config(std::string base_url, const ImageServiceAccess& a);

}  // namespace cloud::sdk
