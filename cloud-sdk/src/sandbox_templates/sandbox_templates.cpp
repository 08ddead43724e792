#include "sandbox_templates/sandbox_templates.h"

#include "client.h"
#include "foundation/json/record.h"
#include "foundation/url/url.h"

namespace cloud::json {

#define CLOUD_F(m, key) json::field<&sdk::SandboxTemplate::m>(key)
template <>
struct Record<sdk::SandboxTemplate> {
  static constexpr std::string_view name = "struct SandboxTemplate";
  static constexpr auto fields = std::tuple{
      CLOUD_F(id, "id"),
      CLOUD_F(name, "name"),
      CLOUD_F(snapshotId, "snapshotId"),
      CLOUD_F(snapshotSandboxId, "snapshotSandboxId"),
      CLOUD_F(snapshotUri, "snapshotUri"),
      CLOUD_F(snapshotFormatVersion, "snapshotFormatVersion"),
      CLOUD_F(snapshotSizeBytes, "snapshotSizeBytes"),
      CLOUD_F(rootfsDiskBytes, "rootfsDiskBytes"),
      CLOUD_F(rootfsNodeKind, "rootfsNodeKind"),
      CLOUD_F(public_, "public"),
  };
};
#undef CLOUD_F

template <>
struct Record<sdk::Pagination> {
  static constexpr std::string_view name = "struct Pagination";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{json::field<&sdk::Pagination::next>("next")};
};

template <>
struct Record<sdk::SandboxTemplatePage> {
  static constexpr std::string_view name = "struct SandboxTemplatePage";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      json::field<&sdk::SandboxTemplatePage::items>("items").defaulted(),
      json::field<&sdk::SandboxTemplatePage::pagination>("pagination"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

std::expected<SandboxTemplate, json::PathError> deserialize_sandbox_template(std::string_view text) {
  return json::read_at_path<SandboxTemplate>(text);
}

std::expected<SandboxTemplatePage, json::PathError> deserialize_sandbox_template_page(
    std::string_view text) {
  return json::read_at_path<SandboxTemplatePage>(text);
}

std::string sandbox_template_to_json(const SandboxTemplate& t) { return json::to_string(t); }

std::string sandbox_template_lookup_path(const std::optional<TemplateScope>& scope,
                                         std::string_view name) {
  std::string path;
  if (scope) {
    path = "/platform/v1/organizations/" + url::encode_path_segment(scope->first) + "/projects/" +
           url::encode_path_segment(scope->second) + "/sandbox-templates";
  } else {
    path = "/platform/v1/sandbox-templates";
  }
  return path + "/by-name/" + url::encode_path_segment(name);
}

rt::awaitable<Result<std::optional<SandboxTemplate>>> find_sandbox_template_by_name(
    HttpTransport transport, std::optional<TemplateScope> scope, std::string name) {
  auto request = transport.request("GET", sandbox_template_lookup_path(scope, name));
  request.header("Accept", "application/json");
  auto found = co_await send_and_decode<SandboxTemplate>(std::move(transport), std::move(request));
  if (found) co_return std::optional<SandboxTemplate>(std::move(found->value));
  if (found.error().server_status() == 404) co_return std::optional<SandboxTemplate>();
  co_return std::unexpected(std::move(found.error()));
}

}  // namespace cloud::sdk
