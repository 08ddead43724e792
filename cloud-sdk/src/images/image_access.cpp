// Access values of image builds.
#include "images/image_access.h"

namespace cloud::sdk {

BuildResult<ImageServiceAccess> require_scope_for_pat(
    std::string api_url, std::string_view token, std::string namespace_name, bool use_scope_headers,
    std::optional<std::string> organization_id, std::optional<std::string> project_id,
    std::optional<std::string> user_agent) {
  // Missing ids matter only when the scope is to be sent. Refusing here means a returned value
  // with the flag set has both ids.
  if (use_scope_headers && (!organization_id || !project_id)) {
    return std::unexpected(SandboxImageBuildError::configuration(
        "Organization ID and project ID are required for sandbox image builds with PAT "
        "authentication"));
  }
  ImageServiceAccess a;
  a.api_url = std::move(api_url);
  a.token.assign(token);
  a.namespace_ = std::move(namespace_name);
  a.use_scope_headers = use_scope_headers;
  if (use_scope_headers) {
    a.organization_id = std::move(organization_id);
    a.project_id = std::move(project_id);
  }
  a.user_agent = std::move(user_agent);
  return a;
}

HttpTransportConfig new_image_api_client_config(std::string base_url, const ImageServiceAccess& a) {
  HttpTransportConfig config(std::move(base_url));
  // Each setter takes the configuration by move and hands back the extended one, so the result
  // must be assigned again.
  config = std::move(config).with_api_key(a.token.view());
  if (a.user_agent) config = std::move(config).with_user_agent(*a.user_agent);
  // The ids are tested again because the access struct can be filled in directly, without the
  // check above.
  if (a.use_scope_headers && a.organization_id && a.project_id)
    config = std::move(config).with_scope(*a.organization_id, *a.project_id);
  return config;
}

}  // namespace cloud::sdk
